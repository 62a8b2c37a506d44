// tarnstep's wire trace (TARNSTEP_TRACE=FILE) read back, for the replay: a first line
// "# tarnstep trace 1: ARGV..." and then one event a line,
//   <milliseconds since the loader's start, with 3 decimals> <direction> <text>
// '<' bytes the loader read from the chip ("rx HEX..."), '>' a write of the loader ("tx N: HEX"
// with its first 16 bytes, then "..." when there were more), '=' one of the loader's own steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace chipsim {

struct TraceEvent {
  int number = 0;           // the event's line in the file: the first event is number 2
  std::int64_t us = 0;      // microseconds since the loader's start
  std::string stamp;        // the time as written, e.g. "7.892"
  char direction = '=';     // '<', '>' or '='
  std::string text;         // what follows the direction
  std::vector<std::uint8_t> bytes;  // '<': every byte read; '>': the bytes shown (at most 16)
  std::size_t count = 0;    // '<': bytes.size(); '>': the bytes written
};

struct Trace {
  std::string name;                // the file, for messages
  std::vector<std::string> argv;   // the loader's command line as recorded (split at spaces)
  std::vector<TraceEvent> events;
};

// Reads and checks a whole trace. False, with `error` saying why, for a file that cannot be
// read, that is not a tarnstep trace, or that is cut off (its last line incomplete, or the run's
// end missing: its exit status, the signal that ended it, or the exit for a close with no port).
bool ReadTrace(const std::string& path, Trace* trace, std::string* error);
bool ParseTrace(const std::string& text, Trace* trace, std::string* error);

// "a5 10 00" into bytes; false on anything else (an empty text is no bytes).
bool ParseHexList(const std::string& text, std::vector<std::uint8_t>* bytes);

// True when `text` starts with `prefix`.
inline bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace chipsim
