// The trace's writer on a FIFO whose reader the test holds: what finds no room while the reader is
// behind is left out and counted where the trace goes on, and every line that is written is whole.
// Where the gaps fall depends on when the writer makes room; that each is counted does not.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "replay/trace_reader.h"
#include "support/child_process.h"
#include "trace/trace.h"
#include "trace/trace_ring.h"

namespace {

// Everything the FIFO's read end gives until its writer closes it.
std::string ReadAll(int fd) {
  std::string text;
  pollfd entry{fd, POLLIN, 0};
  for (;;) {
    if (poll(&entry, 1, 10000) <= 0) break;
    char chunk[4096];
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got <= 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
  }
  return text;
}

// What `fill` events of about 100 bytes leave in a ring of 8 KiB behind a pipe of 4 KiB that no
// one reads yet; then a reader takes everything, and with `eventAfter` one more event comes.
std::string Traced(const std::string& fifo, unsigned fill, bool eventAfter) {
  const int readEnd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_GE(readEnd, 0);
  EXPECT_GT(fcntl(readEnd, F_SETPIPE_SZ, 4096), 0);
  char program[] = "tarnstep";
  char* argv[] = {program};
  fw_upload_TraceRingBytes(8192);
  fw_upload_TraceBegin(fifo.c_str(), 1, argv);
  fw_upload_TraceOpen(RunFiles{});
  for (unsigned i = 0; i < fill; ++i) trace::Range(16 + 4096 * i, 4096LL * i, 4096u, 4096LL);
  std::string text;
  std::thread reader([&] { text = ReadAll(readEnd); });
  if (eventAfter) {
    std::int64_t budgetNs = 10'000'000'000;
    EXPECT_TRUE(trace_ring::Drain(&budgetNs)) << "the reader took nothing";
    trace::Result(0);
  }
  fw_upload_TraceFinish();
  fw_upload_TraceStop();
  reader.join();
  close(readEnd);
  fw_upload_TraceRingBytes(0);
  return text;
}

TEST(TraceWriter, EventsThatFindNoRoomAreCountedWhereTheTraceGoesOn) {
  TempDir dir;
  const std::string fifo = dir.File("trace.fifo");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  constexpr unsigned kEvents = 500;
  for (const bool eventAfter : {true, false}) {
    SCOPED_TRACE(eventAfter ? "an event after them" : "the run ends after them");
    replay::Trace trace;
    trace.name = "the reader's";
    std::string error;
    ASSERT_TRUE(replay::ParseTrace(Traced(fifo, kEvents, eventAfter), &trace, &error)) << error;
    EXPECT_EQ(std::vector<std::string>{"tarnstep"}, trace.argv);
    ASSERT_FALSE(trace.events.empty());
    // Every range in order; where some were left out, the count before the next event says how
    // many.
    unsigned written = 0;
    unsigned counted = 0;
    unsigned pending = 0;  // counted since the last range
    long long next = 16;   // the chip offset of the next range
    for (const replay::TraceEvent& event : trace.events) {
      if (event.kind == TraceKind::kRange) {
        EXPECT_EQ(next + 4096LL * pending, event.Number(0)) << event.text;
        next = event.Number(0) + 4096;
        pending = 0;
        ++written;
      } else if (event.kind == TraceKind::kDropped) {
        pending += static_cast<unsigned>(event.Number(0));
        counted += static_cast<unsigned>(event.Number(0));
      } else {
        EXPECT_EQ(TraceKind::kResult, event.kind) << event.text;
      }
    }
    EXPECT_GT(counted, 0u) << "nothing was left out";
    EXPECT_EQ(kEvents, written + counted) << written << " written, " << counted << " counted as left out";
    EXPECT_EQ(eventAfter ? TraceKind::kResult : TraceKind::kDropped, trace.events.back().kind);
  }
}

}  // namespace
