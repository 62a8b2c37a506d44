/*
 * Reads a trace file whole and checks it into a Trace. ReadTrace loads the bytes and hands them to
 * ParseTrace, which checks that the first line is a version-1 header, splits the recorded argv at
 * whitespace, and turns each later line into a TraceEvent through ParseEvent. Received lines must
 * carry "rx" and hex bytes; sent lines go through ParseSent, which checks that the bytes shown
 * agree with the written count. The text must end with a newline, and its last event must be one
 * that ends the run; otherwise the error calls the trace cut off.
 */
#include "chipsim/trace_reader.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "chipsim/text.h"

namespace chipsim {

namespace {

// sizeof minus one is the prefix's length without its terminating NUL, the place where the version
// number starts.
constexpr char kFirstLine[] = "# tarnstep trace ";
// A '>' line shows at most this many bytes of a write, with " ..." after them when the write was
// longer.
constexpr std::size_t kShownSent = 16;

// The value of one hex digit in either case, or -1 for any other character.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The start of a line for a message, without what a terminal would take for control characters.
std::string Quoted(const std::string& line) {
  std::string shown;
  // Only the first 60 characters are shown, each unprintable byte as '?'; a 70-character line
  // prints its first 60 and then "...".
  for (char c : line.substr(0, 60)) shown += std::isprint(static_cast<unsigned char>(c)) != 0 ? c : '?';
  return "\"" + shown + (line.size() > 60 ? "...\"" : "\"");
}

// "tx N: HEX[ ...]": the count and the bytes shown, which are all of them up to 16.
bool ParseSent(const std::string& text, TraceEvent* event) {
  unsigned long count = 0;
  int used = 0;
  // %n stores how far the text "tx N: " reached, so used stays 0 when the colon is missing; a zero
  // count is also rejected.
  if (std::sscanf(text.c_str(), "tx %lu: %n", &count, &used) != 1 || used == 0 || count == 0) return false;
  std::string hex = text.substr(static_cast<std::size_t>(used));
  // A trailing " ..." marks a write longer than the bytes shown; it is cut off before the hex is
  // read.
  const bool more = hex.size() >= 4 && hex.compare(hex.size() - 4, 4, " ...") == 0;
  if (more) hex.resize(hex.size() - 4);
  if (!ParseHexList(hex, &event->bytes)) return false;
  event->count = count;
  const std::size_t shown = count < kShownSent ? count : kShownSent;
  // "tx 20: " with 16 bytes and " ..." passes; "tx 3: a5 10" fails (2 bytes shown for 3); "tx 5:"
  // with 5 bytes and " ..." fails, since " ..." needs a count above 16.
  return event->bytes.size() == shown && more == (count > kShownSent);
}

// One event line; false when it is not one.
bool ParseEvent(const std::string& line, TraceEvent* event) {
  std::size_t at = line.find_first_not_of(' ');
  if (at == std::string::npos) return false;
  const std::size_t dot = line.find('.', at);
  // The dot needs at least one digit before it and room after it for three decimals, a space and
  // the direction, so line[dot + 5] can be read.
  if (dot == std::string::npos || dot == at || dot + 6 > line.size()) return false;
  std::int64_t ms = 0;
  for (std::size_t i = at; i < dot; ++i) {
    // With at most 12 digits of milliseconds, ms * 10 stays far inside int64.
    if (std::isdigit(static_cast<unsigned char>(line[i])) == 0 || dot - at > 12) return false;
    ms = ms * 10 + (line[i] - '0');
  }
  std::int64_t us = 0;
  // Exactly three decimals give the microseconds: "7.892" becomes 7 * 1000 + 892 = 7892.
  for (std::size_t i = dot + 1; i < dot + 4; ++i) {
    if (std::isdigit(static_cast<unsigned char>(line[i])) == 0) return false;
    us = us * 10 + (line[i] - '0');
  }
  const char direction = line[dot + 5];
  if (line[dot + 4] != ' ' || (direction != '<' && direction != '>' && direction != '=')) return false;
  // dot + 8 requires at least one character of text after the space that follows the direction.
  if (line.size() < dot + 8 || line[dot + 6] != ' ') return false;
  event->us = ms * 1000 + us;
  event->stamp = line.substr(at, dot + 4 - at);
  event->direction = direction;
  event->text = line.substr(dot + 7);
  if (direction == '<') {
    // "rx " with no bytes parses as an empty list, and the zero count then rejects it.
    if (!StartsWith(event->text, "rx ") || !ParseHexList(event->text.substr(3), &event->bytes)) return false;
    event->count = event->bytes.size();
    return event->count > 0;
  }
  if (direction == '>') return ParseSent(event->text, event);
  // '=' lines are kept with their text unchecked.
  return true;
}

// The events that end a run: nothing follows them.
bool EndsTheRun(const TraceEvent& event) {
  return event.direction == '=' &&
         (StartsWith(event.text, "exit status ") || StartsWith(event.text, "ended by signal ") ||
          event.text == "close with no port open: the process ends with 255");
}

}  // namespace

bool ParseHexList(const std::string& text, std::vector<std::uint8_t>* bytes) {
  bytes->clear();
  // Each byte takes two digits and a separator: "a5 10 00" is read at 0, 3 and 6. A trailing
  // space, a lone digit or a double space fails.
  for (std::size_t i = 0; i < text.size(); i += 3) {
    if (i + 2 > text.size() || (i + 2 < text.size() && text[i + 2] != ' ')) return false;
    const int high = HexDigit(text[i]);
    const int low = HexDigit(text[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes->push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return !text.empty() || bytes->empty();
}

bool ParseTrace(const std::string& text, Trace* trace, std::string* error) {
  // A reference to the name the caller set (ReadTrace sets it to the path), used in every message.
  const std::string& name = trace->name;
  if (text.empty()) {
    *error = name + " is empty: not a tarnstep trace";
    return false;
  }
  std::size_t end = text.find('\n');
  const std::string first = text.substr(0, end);
  unsigned version = 0;
  int used = 0;
  // The version is read just after the fixed prefix, and "%u:" needs a colon right after it.
  if (!StartsWith(first, kFirstLine) ||
      std::sscanf(first.c_str() + sizeof kFirstLine - 1, "%u:%n", &version, &used) != 1 || used == 0) {
    *error = name + " is not a tarnstep trace: its first line is " + Quoted(first) +
             ", not \"# tarnstep trace 1: ...\"";
    return false;
  }
  if (version != 1) {
    *error = Format("%s is a trace of version %u; this chipsim reads version 1", name.c_str(), version);
    return false;
  }
  // Whatever follows "1:" is split at whitespace into argv; nothing there gives an empty argv.
  std::istringstream args(first.substr(sizeof kFirstLine - 1 + static_cast<std::size_t>(used)));
  trace->argv.assign(std::istream_iterator<std::string>(args), std::istream_iterator<std::string>());
  trace->events.clear();
  int number = 1;
  // The loop goes on while a character follows the last newline; a text ending in a newline stops
  // with end at that newline.
  while (end != std::string::npos && end + 1 < text.size()) {
    const std::size_t start = end + 1;
    end = text.find('\n', start);
    ++number;
    const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    TraceEvent event;
    event.number = number;
    // A bad line with no newline after it is reported as cut off rather than as a bad event.
    if (!ParseEvent(line, &event)) {
      *error = end == std::string::npos
                   ? Format("%s is cut off: its last line (%d) is incomplete", name.c_str(), number)
                   : Format("%s, line %d: not a trace event: %s", name.c_str(), number, Quoted(line).c_str());
      return false;
    }
    trace->events.push_back(std::move(event));
  }
  // A last line without a newline counts as incomplete even when it parsed; a text that is only
  // the header, without a newline, ends here too.
  if (end == std::string::npos) {
    *error = Format("%s is cut off: its last line (%d) is incomplete", name.c_str(), number);
    return false;
  }
  if (trace->events.empty() || !EndsTheRun(trace->events.back())) {
    *error = Format("%s is cut off after line %d: the run's end (its exit status, or the signal that ended it) "
                    "is missing",
                    name.c_str(), number);
    return false;
  }
  return true;
}

bool ReadTrace(const std::string& path, Trace* trace, std::string* error) {
  trace->name = path;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  // bad() reports a read error, as opposed to merely reaching the end of the file.
  if (in.bad()) {
    *error = "cannot read " + path;
    return false;
  }
  return ParseTrace(text.str(), trace, error);
}

}  // namespace chipsim
