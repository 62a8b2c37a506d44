// tarnstep's trace (TARNSTEP_TRACE=FILE) read back: a first line "# tarnstep trace V: ARGV..."
// and then one event a line,
//   <milliseconds since the loader's start, with 3 decimals> <direction> <text>
// each of a kind of the trace's vocabulary (loader/trace/trace_events.h), found by its form and
// read into its fields. A trace of another version, or with a line that is no event of this
// vocabulary, is refused; one without its end (a run killed where it could not say so) is read up
// to its last whole line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "trace/trace_events.h"

namespace replay {

struct TraceField {
  std::string text;       // as written
  long long number = 0;   // its value, for a numeric conversion
};

struct TraceEvent {
  int number = 0;           // the event's line in the file: the first event is number 2
  std::int64_t us = 0;      // microseconds since the loader's start
  std::string stamp;        // the time as written, e.g. "7.892"
  char direction = '=';     // '<', '>' or '='
  TraceKind kind = TraceKind::kCount;
  std::string text;         // what follows the direction
  std::vector<TraceField> fields;   // one per conversion of the kind's format
  std::vector<std::uint8_t> bytes;  // kReceived: every byte read; kSent: the bytes shown (at most 16)
  std::size_t count = 0;            // kReceived: bytes.size(); kSent: the bytes written

  long long Number(std::size_t field) const { return fields[field].number; }
  const std::string& Text(std::size_t field) const { return fields[field].text; }
};

struct Trace {
  std::string name;                // the file, for messages
  std::vector<std::string> argv;   // the loader's command line as recorded (split at spaces)
  std::vector<TraceEvent> events;
  // The run's end is recorded (its exit status, the signal that ended it, or the exit for a close
  // with no port): otherwise the recording ends at its last event.
  bool complete = false;
  int incompleteLine = 0;  // a last line cut in its middle, left out (0: none)
};

// The trace's version that this reader reads.
constexpr int kTraceVersion = TARNSTEP_TRACE_VERSION;

// Reads and checks a whole trace. False, with `error` saying why, for a file that cannot be read,
// that is not a tarnstep trace of this version, or that holds a line which is no event.
bool ReadTrace(const std::string& path, Trace* trace, std::string* error);
bool ParseTrace(const std::string& text, Trace* trace, std::string* error);

// One event line (without its line break) into `event`; false when it is none.
bool ParseEvent(const std::string& line, TraceEvent* event);

// Matches `text` against a format of the vocabulary; true with one field a conversion.
bool MatchForm(const char* format, const std::string& text, std::vector<TraceField>* fields);

// "a5 10 00" into bytes; false on anything else (an empty text is no bytes).
bool ParseHexList(const std::string& text, std::vector<std::uint8_t>* bytes);

}  // namespace replay
