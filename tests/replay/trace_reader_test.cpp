// The replay's reader: what it refuses, with the line that shows why; a recording that ends
// without the run's end, read up to its last whole line; and the forms' fields read back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "replay/trace_reader.h"

namespace {

// This is the first line of a version 2 trace; after the colon comes the command line that the
// reader splits into argv.
constexpr char kHead[] = "# tarnstep trace 2: tarnstep /dev/ttyUSB0 115200 0 fw.bin\n";
constexpr char kOpen[] =
    "        0.400 = open /dev/ttyUSB0: rate 115200 asked, 115200 read back; flow control off; lock taken; "
    "low latency on before, left on; modem lines CTS=1 DSR=0 DCD=0 RI=0 RTS=1 DTR=1\n";
// The run's end; without it a trace is read as incomplete rather than refused.
constexpr char kEnd[] = "      900.000 = exit status 0\n";

TEST(TraceReader, RefusesWhatIsNoTraceOfThisVersionSayingWhere) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // the start of the message
  };
  const Case cases[] = {
      {"empty", "", "t is empty: not a tarnstep trace"},
      {"no first line", "hello\n", "t is not a tarnstep trace: its first line is \"hello\""},
      {"the first version", std::string("# tarnstep trace 1: tarnstep\n") + kOpen + kEnd,
       "t is a trace of version 1; this chipsim reads version 2"},
      {"an event of no kind", std::string(kHead) + kOpen + "        1.000 = a step this reader does not know\n" + kEnd,
       "t, line 3: not an event of a version 2 trace: \"        1.000 = a step"},
      {"a kind in the wrong direction", std::string(kHead) + kOpen + "        1.000 < reply ACK\n" + kEnd,
       "t, line 3: not an event"},
      {"a write whose bytes shown are not its count", std::string(kHead) + kOpen + "        1.000 > tx 20: 01 02\n" + kEnd,
       "t, line 3: not an event"},
      {"a time that is no time", std::string(kHead) + kOpen + "       12.5 = reply ACK\n" + kEnd,
       "t, line 3: not an event"},
      {"a number too large for any field", std::string(kHead) + kOpen + "        1.000 = result 99999999999999999999\n",
       "t, line 3: not an event"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    replay::Trace trace;
    trace.name = "t";
    std::string error;
    EXPECT_FALSE(replay::ParseTrace(c.text, &trace, &error));
    // A find result of 0 means the message starts with the expected text; anything after it, such
    // as the quoted line, may run on.
    EXPECT_EQ(0u, error.find(c.error)) << error;
  }
}

// A run killed where it could not say so (SIGKILL, a power cut) leaves its trace without its end,
// perhaps in the middle of a line: read up to the last whole one.
TEST(TraceReader, ReadsARecordingWithoutItsEndUpToItsLastWholeLine) {
  // This is the one event after the open, so a whole trace here has three events: the open, the
  // reply and the end.
  const std::string reply = "        2.000 = reply ACK\n";
  struct Case {
    const char* name;
    std::string text;
    std::size_t events;
    bool complete;
    // The line number of a partial last line, or 0 when the text ends on a line break.
    int incompleteLine;
  };
  const Case cases[] = {
      {"whole", std::string(kHead) + kOpen + reply + kEnd, 3, true, 0},
      {"whole, ended by a close with no port", std::string(kHead) + kOpen + reply +
                                                   "      900.000 = close with no port open: the process ends with 255\n",
       3, true, 0},
      {"after the first line", kHead, 0, false, 0},
      {"after an event", std::string(kHead) + kOpen + reply, 2, false, 0},
      {"in the middle of a line", std::string(kHead) + kOpen + reply.substr(0, 10), 1, false, 3},
      {"in the middle of the end", std::string(kHead) + kOpen + reply + "      900.000 = exit sta", 2, false, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    replay::Trace trace;
    trace.name = "t";
    std::string error;
    ASSERT_TRUE(replay::ParseTrace(c.text, &trace, &error)) << error;
    EXPECT_EQ(c.events, trace.events.size());
    EXPECT_EQ(c.complete, trace.complete);
    EXPECT_EQ(c.incompleteLine, trace.incompleteLine);
    // argv comes from the header alone and is the same in every case, even when no event is read.
    EXPECT_EQ((std::vector<std::string>{"tarnstep", "/dev/ttyUSB0", "115200", "0", "fw.bin"}), trace.argv);
  }
}

TEST(TraceReader, AFormsFieldsAreReadAsPrintfWroteThem) {
  struct Case {
    const char* format;
    const char* text;
    std::vector<std::string> fields;  // empty: no match
  };
  // MatchForm matches a printf format against the whole text. %02x takes exactly two lower-case
  // hex digits, so "4a0" and "4A0B" fail. %u refuses a minus sign, while %lld takes one. %s may
  // contain spaces and ends where the format's next literal appears, as "/dev/my port" does before
  // ": rate". Any text left after the last conversion fails the match.
  const Case cases[] = {
      {"crc %02x%02x: %s", "crc 4a0b: ok", {"4a", "0b", "ok"}},
      {"crc %02x%02x: %s", "crc 4a0: ok", {}},      // a pair cut short
      {"crc %02x%02x: %s", "crc 4A0B: ok", {}},     // printf writes lower case
      {"offset %lld, %u bytes", "offset -16, 4096 bytes", {"-16", "4096"}},
      {"offset %lld, %u bytes", "offset 16, -1 bytes", {}},  // unsigned
      {"%s %s: rate %d", "open /dev/my port: rate 9600", {"open", "/dev/my port", "9600"}},
      {"port lost: %s; the run ends with %d", "port lost: No such device; the run ends with 7", {"No such device", "7"}},
      {"port lost: %s; the run ends with %d", "port lost: No such device; the run ends with 7 at once", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " / " + c.text);
    std::vector<replay::TraceField> fields;
    const bool matched = replay::MatchForm(c.format, c.text, &fields);
    // Every matching case in the table has at least one field, which is why an empty list can
    // stand for no match.
    EXPECT_EQ(!c.fields.empty(), matched);
    if (!matched) continue;
    std::vector<std::string> texts;
    for (const replay::TraceField& field : fields) texts.push_back(field.text);
    EXPECT_EQ(c.fields, texts);
  }
}

}  // namespace
