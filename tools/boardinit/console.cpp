/*
 * Gives the init a console and a way to report on it. AttachConsole makes /dev/console descriptors
 * 0, 1 and 2, and Say then writes its prefixed lines to descriptor 1, so attaching must come
 * first. NowMs and Setting read the monotonic clock and the environment.
 */
#include "console.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

namespace boardinit {

bool AttachConsole() {
  const int fd = open("/dev/console", O_RDWR | O_NOCTTY);
  if (fd < 0) return false;
  for (int target = 0; target <= 2; ++target) {
    if (fd != target) dup2(fd, target);
  }
  // When open already returned 0, 1 or 2, that slot is now one of the three standard descriptors
  // and must stay open.
  if (fd > 2) close(fd);
  return true;
}

void Say(const char* format, ...) {
  char line[1024];
  int used = std::snprintf(line, sizeof line, "board: ");
  va_list args;
  va_start(args, format);
  const int more = std::vsnprintf(line + used, sizeof line - used - 1, format, args);
  va_end(args);
  // On truncation vsnprintf returns the full would-be length, so the index is capped at 1022,
  // which leaves room for the newline. A negative result (an encoding error) keeps only the
  // prefix.
  used = more < 0 ? used : std::min<int>(used + more, sizeof line - 2);
  line[used++] = '\n';
  // One write per line: kernel messages may come between lines but not inside one.
  for (int done = 0; done < used;) {
    const ssize_t put = write(1, line + done, used - done);
    if (put <= 0) return;
    done += static_cast<int>(put);
  }
}

std::uint64_t NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
}

std::string Setting(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

}  // namespace boardinit
