// What chipsim prints after a download: what the chip saw, and the verdict line for scripts.
#pragma once

#include <cstddef>
#include <string>

#include "chipsim/report.h"

struct Seen {
  bool completed = false;
  int match = -1;  // -1: no image to compare with
  std::size_t bytes = 0;
  std::size_t errors = 0;
  const char* unplugged = nullptr;  // where the chip unplugged the line, if it did
};

// Prints what the chip saw, comparing the received bytes with the image at `imagePath` (if any).
Seen PrintReport(const chipsim::Report& report, const std::string& imagePath);

// How the loader ended: `known` false when it ran by hand (its status is not seen).
struct LoaderEnd {
  bool known = false;
  bool exited = false;  // exited, with `status`; otherwise ended by signal `status`
  int status = 0;
};

// Prints the verdict line and returns chipsim's exit status (see --help).
int Conclude(const Seen& seen, const LoaderEnd& loader);
