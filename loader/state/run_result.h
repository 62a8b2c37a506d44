// The result of a run: what the download returns and, on failure, the process's exit status.
// Every status the loader returns, compares or exits with is one of these names.
#pragma once

#include <cstdint>

// Plain enum over the 32-bit result: it is passed where a signed 32-bit code is expected.
enum RunResult : std::int32_t {
  RESULT_OK = 0,                // the download complete; for a step, go on
  RESULT_BAD_COMMAND_LINE = 1,  // usage, flow control or image file refused, before the banner
  RESULT_NO_PORT = 1,           // the port did not open, or there is no image file
  RESULT_SEEK_FAILED = 2,       // the image file cannot be positioned
  RESULT_EMPTY_IMAGE = 3,
  RESULT_CHIP_SILENT = 4,       // no header byte within 20000 ms during the transfer
  RESULT_READ_FAILED = 5,       // the image file could not be read whole
  RESULT_SWITCH_FAILED = 6,     // unsupported second rate, the chip silent after the fallback,
                                // or the port's lock taken by another program at the reopening
  RESULT_PORT_LOST = 7,         // the port went away
  RESULT_LINE_HELD = 8,         // the line held the loader's output (serial/held_output.h)
  RESULT_NO_MEMORY = 11,        // no memory for the image
  RESULT_CLOSE_WITHOUT_PORT = 255,  // a close with no port open: an internal fault
};
