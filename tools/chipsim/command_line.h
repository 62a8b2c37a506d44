// chipsim's command line: the chip's options, the image to compare with, and the program to run.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "chipsim/options.h"

struct CommandLine {
  chipsim::Options options;
  std::string imagePath;        // compare the received image with this file (empty: none)
  std::string makeImage;        // --make-image FILE: write an image instead of playing the chip
  long size = -1;               // --size of that image
  long timeoutS = -1;           // -1: the mode's default
  std::string onTransfer;       // shell command run once in the middle of the transfer
  std::string replayPath;       // --replay TRACE: play the chip's side of a recorded run
  std::vector<std::string> program;  // the loader's command line, the port in place of {}
  std::size_t portIndex = 1;    // where the port goes in `program`
};

// Parses argv into `line`. Returns -1 to go on, or the exit status when the run ends here (help
// printed: 0; a wrong command line, said on standard error: 2).
int ParseCommandLine(int argc, char** argv, CommandLine* line);
