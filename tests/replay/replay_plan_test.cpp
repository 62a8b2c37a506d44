// How a replay orders the chip's side of a trace: bytes the loader found waiting go out where they
// were, silences keep their length, the line is lost where it was; and what the loader's writes
// are checked against.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "replay/plan.h"

namespace {

using replay::ItemKind;
using Bytes = std::vector<std::uint8_t>;

constexpr char kHead[] =
    "# tarnstep trace 2: tarnstep /dev/pts/9 115200 0 fw.bin\n"
    "        0.400 = open /dev/pts/9: rate 115200 asked, 115200 read back; flow control off; lock taken; "
    "low latency not offered by the driver; modem lines not given by the driver\n";
constexpr char kEnd[] = "      900.000 = exit status 0\n";

struct Built {
  replay::Trace trace;
  replay::Plan plan;
  std::string error;
};

// The plan of kHead, `events` and, unless `end` is null, the run's end.
void Build(const std::string& events, const Bytes* image, Built* built, const char* end = kEnd) {
  built->trace.name = "t";
  ASSERT_TRUE(replay::ParseTrace(kHead + events + (end != nullptr ? end : ""), &built->trace, &built->error))
      << built->error;
  ASSERT_TRUE(replay::BuildPlan(built->trace, image, &built->plan, &built->error)) << built->error;
}

// The plan as text: S for the chip's writes (their first byte and recorded time), E for the
// loader's, O, C for the open and the close, X for the end.
std::string Shape(const replay::Plan& plan) {
  std::string shape;
  for (const replay::PlanItem& item : plan.items) {
    switch (item.kind) {
      case ItemKind::kOpen: shape += "O "; break;
      case ItemKind::kSend: shape += "S" + std::to_string(item.bytes[0]) + "@" + std::to_string(item.us) + " "; break;
      case ItemKind::kExpect: shape += "E" + std::to_string(item.event) + " "; break;
      case ItemKind::kClose: shape += "C@" + std::to_string(item.us) + " "; break;
      case ItemKind::kEnd: shape += "X"; break;
      default: break;
    }
  }
  return shape;
}

TEST(ReplayPlan, TheChipsBytesGoWhereTheLoaderFoundThem) {
  struct Case {
    const char* name;
    const char* events;  // lines 3 on; the chip's bytes start with 1, 2, ... to tell them apart
    const char* shape;
  };
  const Case cases[] = {
      {"in the recorded order and time after the loader's writes",
       "        1.000 < rx 01\n"
       "        2.000 > tx 1: 5a\n"
       "        3.000 < rx 02 00\n",
       "O S1@1000 E4 S2@3000 X"},
      {"a silence keeps its length",
       "        2.000 > tx 1: 5a\n"
       "     2002.000 = silence: no byte within 2000 ms\n"
       "     2100.000 < rx 01\n",
       "O E3 S1@2100000 X"},
      // A second request queued behind the first: counted before the loader's next read, it goes
      // out with the first, ahead of the loader's answers.
      {"counted as waiting: with the chip's write before it",
       "        1.000 < rx 01\n"
       "        2.000 > tx 1: 5a\n"
       "        3.000 > tx 16: 01 00 00 00 00 00 10 00 10 00 00 00 46 a3 04 92\n"
       "        3.100 = 5 bytes waiting before the next request is read\n"
       "        3.200 < rx 02\n"
       "        3.300 < rx 02 02 02 02 03\n",
       "O S1@1000 S2@1000 S2@1000 E4 E5 S3@3300 X"},
      // The write it would join went out early itself, before a look that did not count these:
      // they go out after the loader's first write that followed that look.
      {"counted as waiting after bytes that were waiting",
       "        1.000 < rx 01\n"
       "        2.000 > tx 1: 5a\n"
       "        2.100 = 5 bytes waiting before the next request is read\n"
       "        2.200 < rx 02 02 02 02 02\n"
       "        3.000 > tx 1: 5a\n"
       "        4.000 > tx 16: 01 00 00 00 00 00 10 00 10 00 00 00 46 a3 04 92\n"
       "        4.100 = 5 bytes waiting before the next request is read\n"
       "        4.200 < rx 03 03 03 03 03\n",
       "O S1@1000 S2@1000 E4 E7 S3@3000 E8 X"},
      // The reopening threw the rest away: the chip's bytes after it are not the ones counted.
      {"counted as waiting, then the port reopened",
       "        1.000 < rx 01\n"
       "        2.000 > tx 1: 5a\n"
       "        2.100 = 5 bytes waiting before the next request is read\n"
       "        2.200 < rx 02 02\n"
       "        3.000 = reopen /dev/pts/9: rate 115200 asked, 115200 read back; flow control on; lock taken; "
       "low latency not offered by the driver; modem lines not given by the driver\n"
       "        3.100 < rx 03 03 03 03 03\n",
       "O S1@1000 S2@1000 E4 O S3@3100 X"},
      {"thrown away by a flush: with the chip's write before it",
       "        1.000 < rx 01\n"
       "        1.500 = offset request a7 10 00 10 00 00 00 04 00 45: count 16, offset 16, error 0004, crc8 45 received, "
       "45 computed: ok\n"
       "        2.000 < rx 02 02\n"
       "        2.001 = input flushed: 2 bytes discarded\n"
       "        2.100 > tx 1: 7b\n",
       "O S1@1000 S2@1000 E7 X"},
      {"the line lost after the loader's last write",
       "        2.000 > tx 16: 01 00 00 00 00 00 10 00 10 00 00 00 46 a3 04 92\n"
       "        5.000 = port lost: Input/output error; the run ends with 7\n",
       "O E3 C@2000 X"},
      {"the line lost before a write that it stopped",
       "        2.000 > tx 1: 5a\n"
       "        3.000 > tx 16: 01 00 00 00 00 00 10 00 10 00 00 00 46 a3 04 92\n"
       "        3.100 = write stopped after 0 of 16 bytes: Input/output error\n"
       "        3.200 = port lost on a write: Input/output error; noted for the next read\n",
       "O E3 C@2000 X"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Built built;
    Build(c.events, nullptr, &built);
    EXPECT_EQ(c.shape, Shape(built.plan));
  }
}

TEST(ReplayPlan, TheLoadersWritesAreCheckedAsFarAsTheTraceAndTheImageTell) {
  Bytes image(100);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i + 1);
  const std::string events =
      "        1.000 = image: 100 bytes loaded\n"
      "        2.000 = range: chip offset 100 is image offset 90, 20 bytes; 10 of them image bytes, the rest zeros\n"
      "        2.100 > tx 20: 5b 5c 5d 5e 5f 60 61 62 63 64 00 00 00 00 00 00 ...\n"
      "        3.000 = zero padding: 20 bytes past the data\n"
      "        3.100 > tx 20: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 ...\n"
      "        4.000 = reply ACK\n"
      "        4.100 > tx 1: 7a\n";
  Bytes range(image.begin() + 90, image.end());
  range.resize(20, 0);
  struct Case {
    const char* name;
    const Bytes* image;
    std::vector<Bytes> writes;  // what each of the loader's writes is checked against
  };
  const Case cases[] = {
      {"with the image", &image, {range, Bytes(20, 0), {0x7a}}},
      {"without it", nullptr, {Bytes(range.begin(), range.begin() + 16), Bytes(20, 0), {0x7a}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Built built;
    Build(events, c.image, &built);
    std::vector<Bytes> writes;
    for (const replay::PlanItem& item : built.plan.items) {
      if (item.kind == ItemKind::kExpect) writes.push_back(item.bytes);
    }
    EXPECT_EQ(c.writes, writes);
  }

  // An image that the trace contradicts is refused, in its bytes or its size.
  for (const std::size_t at : {91u, 99u}) {
    Bytes other = image;
    if (at == 99) other.pop_back();
    else other[at] ^= 1;
    replay::Trace trace;
    replay::Plan plan;
    std::string error;
    trace.name = "t";
    ASSERT_TRUE(replay::ParseTrace(kHead + events + kEnd, &trace, &error));
    EXPECT_FALSE(replay::BuildPlan(trace, &other, &plan, &error));
    EXPECT_EQ(0u, error.find("the image is not the recorded run's")) << error;
  }
}

// A recording without the run's end, or with events left out, is played up to its last event
// before that; the loader's end is not expected.
TEST(ReplayPlan, ARecordingWithoutItsEndIsPlayedUpToItsLastEvent) {
  const std::string events =
      "        1.000 < rx 01\n"
      "        2.000 > tx 1: 5a\n";
  struct Case {
    const char* name;
    std::string events;
    const char* end;
    const char* shape;
    bool complete;
    int endsAt;
  };
  const Case cases[] = {
      {"whole", events, kEnd, "O S1@1000 E4 X", true, 5},
      {"cut after its last event", events, nullptr, "O S1@1000 E4 ", false, 4},
      {"cut after its first line", "", nullptr, "O ", false, 2},
      {"events left out", events + "        3.000 = 7 events left out here: the file or its reader fell behind\n"
                                   "        9.000 < rx 02\n",
       kEnd, "O S1@1000 E4 ", false, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Built built;
    Build(c.events, nullptr, &built, c.end);
    EXPECT_EQ(c.shape, Shape(built.plan));
    EXPECT_EQ(c.complete, built.plan.complete);
    EXPECT_EQ(c.endsAt, built.plan.endsAt);
  }
}

}  // namespace
