// The one way the serial services report a failed system call.
#pragma once

#include <cstdio>

// perror on stderr; standard output is flushed first so that, with both streams going to one
// place, the message lands after the lines printed before it.
inline void fw_upload_ReportSystemError(const char* text) {
  std::fflush(stdout);
  std::perror(text);
}
