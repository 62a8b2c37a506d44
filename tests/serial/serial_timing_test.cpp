// The read time-outs, in real time: 2 s per ReadChar, one 1 s budget per ReadChars call.
#include <thread>

#include "pty_fixture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

TEST_F(PtyPortTest, ReadCharOnSilentLineReturnsZeroAfterTwoSeconds) {
  const timespec start = StartClock();
  EXPECT_EQ(0, fw_upload_ComReadChar_Linux(port_));
  const std::int64_t elapsed = ElapsedMs(start);
  EXPECT_GE(elapsed, 1990);
  EXPECT_LT(elapsed, 3500);
}

TEST_F(PtyPortTest, ReadCharsWithTooFewBytesKeepsThemAndLeavesTheRest) {
  pty_.Send({0x5a, 0xbf});
  std::uint8_t buf[4] = {0xee, 0xee, 0xee, 0xee};
  const timespec start = StartClock();
  EXPECT_EQ(0, fw_upload_ComReadChars_Linux(port_, buf, 4));
  const std::int64_t elapsed = ElapsedMs(start);
  EXPECT_GE(elapsed, 990);
  EXPECT_LT(elapsed, 2500);
  EXPECT_EQ((Bytes{0x5a, 0xbf, 0xee, 0xee}), Bytes(buf, buf + 4));
}

// Each gap is shorter than a second, so a budget renewed per byte would collect all four.
TEST_F(PtyPortTest, ReadCharsBudgetIsNotRenewedByArrivingBytes) {
  std::thread chip([this] {
    const useconds_t gapsUs[] = {100000, 300000, 300000, 800000};
    std::uint8_t value = 1;
    for (const useconds_t gap : gapsUs) {
      usleep(gap);
      pty_.Send({value++});
    }
  });
  std::uint8_t buf[4] = {0xee, 0xee, 0xee, 0xee};
  const timespec start = StartClock();
  const std::int32_t got = fw_upload_ComReadChars_Linux(port_, buf, 4);
  const std::int64_t elapsed = ElapsedMs(start);
  chip.join();
  EXPECT_EQ(0, got);
  EXPECT_GE(elapsed, 990);
  EXPECT_LT(elapsed, 1400);
  EXPECT_EQ((Bytes{1, 2, 3, 0xee}), Bytes(buf, buf + 4));
}

// With no port open, reads cost their full time-out like a silent line, so callers' waits end.
TEST(SerialNoPortTiming, ReadsOnHandleAboveLimitWaitOutTheirTimeOut) {
  const timespec start = StartClock();
  EXPECT_EQ(0, fw_upload_ComReadChar_Linux(INVALID_PORT));
  std::int64_t elapsed = ElapsedMs(start);
  EXPECT_GE(elapsed, 2000);
  EXPECT_LT(elapsed, 3500);

  std::uint8_t buf[3] = {0xee, 0xee, 0xee};
  const timespec again = StartClock();
  EXPECT_EQ(0, fw_upload_ComReadChars_Linux(INVALID_PORT, buf, 3));
  elapsed = ElapsedMs(again);
  EXPECT_GE(elapsed, 1000);
  EXPECT_LT(elapsed, 2500);
  EXPECT_EQ((Bytes{0xee, 0xee, 0xee}), Bytes(buf, buf + 3));
}

TEST(SerialClockTiming, SleepSplitsSecondsAndMilliseconds) {
  const timespec start = StartClock();
  EXPECT_EQ(0, fw_upload_SleepMs_Linux(1150));
  const std::int64_t elapsed = ElapsedMs(start);
  EXPECT_GE(elapsed, 1150);
  EXPECT_LT(elapsed, 2000);  // not 1150 whole seconds, nor a nanosecond field out of range
}

}  // namespace
