/*
 * Turns the text of a trace into a Trace. ReadTrace loads the file whole and hands it to
 * ParseTrace, which checks the first line's marker and version, splits the rest of that line into
 * argv, and parses each later line with ParseEvent. ParseEvent reads the time stamp and direction,
 * then ReadKind tries the forms of kTraceEventForms in order until one with the same direction
 * matches, filling fields and, for received and sent kinds, bytes and count. A final line without
 * its newline is left out and its number kept, and the trace is complete only when its last event
 * ends the run.
 */
#include "replay/trace_reader.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "ptyline/text.h"

namespace replay {

using ptyline::Format;

namespace {

constexpr char kFirstLine[] = "# tarnstep trace ";
// A sent event shows at most this many bytes, and a trailing " ..." marks that it wrote more.
constexpr std::size_t kShownSent = 16;

// The start of a line for a message, without what a terminal would take for control characters.
std::string Quoted(const std::string& line) {
  std::string shown;
  // Only the first 60 characters are kept, and each non-printable one becomes '?'.
  for (char c : line.substr(0, 60)) shown += std::isprint(static_cast<unsigned char>(c)) != 0 ? c : '?';
  return "\"" + shown + (line.size() > 60 ? "...\"" : "\"");
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// "tx N: HEX[ ...]": the bytes shown are all of them up to 16.
bool ReadSent(TraceEvent* event) {
  // Field 0 is the byte count, so zero or a negative count is refused before the cast to size_t.
  if (event->Number(0) <= 0) return false;
  std::string hex = event->Text(1);
  // For "tx 20" the text holds 16 pairs and then " ...", which is cut off before parsing. For "tx
  // 3" exactly 3 pairs and no marker must appear.
  const bool more = hex.size() >= 4 && hex.compare(hex.size() - 4, 4, " ...") == 0;
  if (more) hex.resize(hex.size() - 4);
  if (!ParseHexList(hex, &event->bytes)) return false;
  event->count = static_cast<std::size_t>(event->Number(0));
  const std::size_t shown = event->count < kShownSent ? event->count : kShownSent;
  return event->bytes.size() == shown && more == (event->count > kShownSent);
}

// The kind whose form the event's text has, with its fields.
bool ReadKind(TraceEvent* event) {
  for (int k = 0; k < static_cast<int>(TraceKind::kCount); ++k) {
    const TraceEventForm& form = kTraceEventForms[k];
    // Kinds are tried in order, so the first form whose direction and format both match wins.
    if (form.direction != event->direction || !MatchForm(form.format, event->text, &event->fields)) continue;
    event->kind = static_cast<TraceKind>(k);
    if (event->kind == TraceKind::kReceived) {
      // A received event's field 0 is the hex list itself, and it must hold at least one byte.
      if (!ParseHexList(event->Text(0), &event->bytes) || event->bytes.empty()) return false;
      event->count = event->bytes.size();
      return true;
    }
    return event->kind != TraceKind::kSent || ReadSent(event);
  }
  return false;
}

// The events that end a run: nothing follows them.
bool EndsTheRun(const TraceEvent& event) {
  return event.kind == TraceKind::kExitStatus || event.kind == TraceKind::kEndedBySignal ||
         event.kind == TraceKind::kCloseWithNoPort;
}

}  // namespace

bool ParseHexList(const std::string& text, std::vector<std::uint8_t>* bytes) {
  bytes->clear();
  for (std::size_t i = 0; i < text.size(); i += 3) {
    // Each byte is two digits followed by a space unless it is the last: "a5 10" passes, while "a5
    // 1" and "a510" fail.
    if (i + 2 > text.size() || (i + 2 < text.size() && text[i + 2] != ' ')) return false;
    const int high = HexDigit(text[i]);
    const int low = HexDigit(text[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes->push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  // Reaching here always means success, because bytes was cleared first: an empty text gives true
  // with no bytes.
  return !text.empty() || bytes->empty();
}

bool ParseEvent(const std::string& line, TraceEvent* event) {
  // Leading spaces are skipped, so right-aligned time stamps still parse.
  const std::size_t at = line.find_first_not_of(' ');
  if (at == std::string::npos) return false;
  const std::size_t dot = line.find('.', at);
  // The integer part takes 1 to 12 digits, and at least seven characters must follow the dot:
  // three decimals, a space, the direction, a space, and at least one character of text.
  if (dot == std::string::npos || dot == at || dot - at > 12 || dot + 8 > line.size()) return false;
  std::int64_t ms = 0;
  for (std::size_t i = at; i < dot; ++i) {
    if (std::isdigit(static_cast<unsigned char>(line[i])) == 0) return false;
    ms = ms * 10 + (line[i] - '0');
  }
  std::int64_t us = 0;
  for (std::size_t i = dot + 1; i < dot + 4; ++i) {
    if (std::isdigit(static_cast<unsigned char>(line[i])) == 0) return false;
    us = us * 10 + (line[i] - '0');
  }
  const char direction = line[dot + 5];
  if (line[dot + 4] != ' ' || line[dot + 6] != ' ' || (direction != '<' && direction != '>' && direction != '=')) {
    return false;
  }
  // "7.892" gives ms 7 and us 892, so 7892 microseconds in all.
  event->us = ms * 1000 + us;
  event->stamp = line.substr(at, dot + 4 - at);
  event->direction = direction;
  event->text = line.substr(dot + 7);
  return ReadKind(event);
}

bool ParseTrace(const std::string& text, Trace* trace, std::string* error) {
  const std::string& name = trace->name;
  if (text.empty()) {
    *error = name + " is empty: not a tarnstep trace";
    return false;
  }
  std::size_t end = text.find('\n');
  const std::string first = text.substr(0, end);
  unsigned version = 0;
  int used = 0;
  // %n records how far the version and its colon reached, and used stays 0 when the colon is
  // missing, so a first line without one is refused.
  if (!StartsWith(first, kFirstLine) ||
      std::sscanf(first.c_str() + sizeof kFirstLine - 1, "%u:%n", &version, &used) != 1 || used == 0) {
    *error = name + " is not a tarnstep trace: its first line is " + Quoted(first) +
             Format(", not \"# tarnstep trace %d: ...\"", kTraceVersion);
    return false;
  }
  if (version != static_cast<unsigned>(kTraceVersion)) {
    *error = Format("%s is a trace of version %u; this chipsim reads version %d", name.c_str(), version, kTraceVersion);
    return false;
  }
  std::istringstream args(first.substr(sizeof kFirstLine - 1 + static_cast<std::size_t>(used)));
  trace->argv.assign(std::istream_iterator<std::string>(args), std::istream_iterator<std::string>());
  // These are reset so that a reused Trace holds only this text's events.
  trace->events.clear();
  trace->complete = false;
  trace->incompleteLine = 0;
  int number = 1;
  // Lines are numbered from 1 for the header, so the first event is 2. A text ending right after a
  // newline stops here with no cut line.
  while (end != std::string::npos && end + 1 < text.size()) {
    const std::size_t start = end + 1;
    end = text.find('\n', start);
    ++number;
    if (end == std::string::npos) {  // the run ended in the middle of writing this line
      trace->incompleteLine = number;
      break;
    }
    TraceEvent event;
    event.number = number;
    if (!ParseEvent(text.substr(start, end - start), &event)) {
      *error = Format("%s, line %d: not an event of a version %d trace: %s", name.c_str(), number, kTraceVersion,
                      Quoted(text.substr(start, end - start)).c_str());
      return false;
    }
    trace->events.push_back(std::move(event));
  }
  // A trace with no events, or whose last event is none of the three ending kinds, is incomplete
  // but still accepted.
  trace->complete = !trace->events.empty() && EndsTheRun(trace->events.back());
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
  // Only bad() is an error here, so an empty file reaches ParseTrace, which reports it as empty.
  if (in.bad()) {
    *error = "cannot read " + path;
    return false;
  }
  return ParseTrace(text.str(), trace, error);
}

}  // namespace replay
