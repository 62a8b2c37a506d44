// Byte I/O, line status and clock services that answer at once.
#include <cerrno>
#include <csignal>
#include <functional>
#include <sys/resource.h>
#include <sys/time.h>
#include <thread>

#include "fake_driver.h"
#include "pty_fixture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// FIONREAD on the slave counts only what the pty has handed over; that happens asynchronously.
bool WaitForPending(std::int32_t port, std::int32_t expected) {
  // Tries up to 200 times, 10 ms apart, so it gives up after about 2 s; it stops only on an exact
  // match, so a count that overshoots `expected` keeps it looping until it gives up.
  for (int i = 0; i < 200; ++i) {
    if (fw_upload_ComPendingBytes_Linux(port) == expected) return true;
    usleep(10000);
  }
  return false;
}

TEST_F(PtyPortTest, ReadCharReturnsWaitingByteAtOnce) {
  // The cases include 0x00 and 0xff, so the result must be the plain byte value from 0 to 255,
  // with no sign extension and a real zero byte returned as 0.
  const struct {
    std::uint8_t sent;
    std::int32_t result;
  } kCases[] = {{0xa5, 165}, {0x00, 0}, {0xff, 255}, {0x7a, 0x7a}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "byte " << int{c.sent});
    pty_.Send({c.sent});
    const timespec start = StartClock();
    EXPECT_EQ(c.result, fw_upload_ComReadChar_Linux(port_));
    EXPECT_LT(ElapsedMs(start), 1500) << "waited for the time-out instead of taking the byte";
  }
  // Only one byte was sent per case, so nothing may be left waiting or counted twice once every
  // case has been read.
  EXPECT_EQ(0, fw_upload_ComPendingBytes_Linux(port_));
}

// The second pair arrives 300 ms after the first, so the read must keep waiting until all four
// bytes are in rather than return with the first two; the 0xee fill would show any slot left
// unwritten.
TEST_F(PtyPortTest, ReadCharsTakesBytesArrivingInTwoParts) {
  pty_.Send({0x11, 0x22});
  std::thread late([this] {
    usleep(300000);
    pty_.Send({0x33, 0x44});
  });
  std::uint8_t buf[4] = {0xee, 0xee, 0xee, 0xee};
  const std::int32_t got = fw_upload_ComReadChars_Linux(port_, buf, 4);
  late.join();
  EXPECT_EQ(4, got);
  EXPECT_EQ((Bytes{0x11, 0x22, 0x33, 0x44}), Bytes(buf, buf + 4));
}

TEST_F(PtyPortTest, ReadCharsLeavesWhatFollowsForTheNextRead) {
  pty_.Send({1, 2, 3, 4, 5, 6});
  std::uint8_t buf[6] = {};
  // The first read takes bytes 1 and 2, the second puts 3, 4 and 5 at buf[2..4], and the 6 comes
  // back as ReadChar's result, so buf[5] stays 0.
  EXPECT_EQ(2, fw_upload_ComReadChars_Linux(port_, buf, 2));
  EXPECT_EQ(3, fw_upload_ComReadChars_Linux(port_, buf + 2, 3));
  EXPECT_EQ(6, fw_upload_ComReadChar_Linux(port_));
  EXPECT_EQ((Bytes{1, 2, 3, 4, 5, 0}), Bytes(buf, buf + 6));
}

TEST_F(PtyPortTest, ReadCharsWithNoCountReadsNothing) {
  pty_.Send({9, 8});
  // The bytes must be visible as waiting first, or a read of nothing could not be told apart from
  // a read that found nothing.
  ASSERT_TRUE(WaitForPending(port_, 2));
  std::uint8_t buf[2] = {0xee, 0xee};
  EXPECT_EQ(0, fw_upload_ComReadChars_Linux(port_, buf, 0));
  EXPECT_EQ(0, fw_upload_ComReadChars_Linux(port_, buf, -1));  // must not turn into a huge read
  EXPECT_EQ((Bytes{0xee, 0xee}), Bytes(buf, buf + 2));
  // Neither call consumed anything: both bytes still wait on the line.
  EXPECT_EQ(2, fw_upload_ComPendingBytes_Linux(port_));
}

TEST_F(PtyPortTest, WritesReachTheOtherEnd) {
  const Bytes block = {0xa5, 0x10, 0x00, 0xef, 0xff, 0x0d, 0x0a, 0x00};
  // Each write returns 1 on success but only holds its bytes; the pending count below is the step
  // that sends them.
  EXPECT_EQ(1, fw_upload_ComWriteBytes_Linux(port_, block.data(), static_cast<std::uint32_t>(block.size())));
  EXPECT_EQ(1, fw_upload_ComWriteByte_Linux(port_, 0x5a));
  EXPECT_EQ(0, fw_upload_ComPendingBytes_Linux(port_));  // sends what the writes held
  Bytes expected = block;
  expected.push_back(0x5a);
  EXPECT_EQ(expected, pty_.Drain());  // raw: no CR/LF translation
}

// A reply's code, its CRC and the block after it leave in one write of the driver's, and before
// whatever the loader does next on the port; a piece too large to hold leaves on its own, after
// what was held.
TEST_F(PtyPortTest, WritesThatFollowOneAnotherLeaveTogetherBeforeTheNextStep) {
  struct Step {
    const char* name;
    std::function<void(std::int32_t)> run;
  };
  const Step steps[] = {
      {"read a byte", [this](std::int32_t port) { pty_.Send({7}); fw_upload_ComReadChar_Linux(port); }},
      {"read bytes", [this](std::int32_t port) { std::uint8_t b = 0; pty_.Send({7}); fw_upload_ComReadChars_Linux(port, &b, 1); }},
      {"count what waits", [](std::int32_t port) { fw_upload_ComPendingBytes_Linux(port); }},
      {"flush the input", [](std::int32_t port) { fw_upload_ComFlushInput_Linux(port); }},
      {"look at CTS", [](std::int32_t port) { fw_upload_ComCtsHigh_Linux(port); }},
      {"wait for CTS", [](std::int32_t port) { fw_upload_ComWaitCts_Linux(port, 1); }},
      {"sleep", [](std::int32_t) { fw_upload_SleepMs_Linux(1); }},
      {"close", [](std::int32_t port) { fw_upload_ComClosePort_Linux(port); }},
  };
  close(port_);  // each step opens the line anew (a second open would find it locked)
  port_ = INVALID_PORT;
  // The expected stream is 0xac, 0x55 and the 1024-byte block: 1026 bytes that must reach the
  // driver as a single write.
  const Bytes block(1024, 0x3c);
  Bytes expected = {0xac, 0x55};
  expected.insert(expected.end(), block.begin(), block.end());
  // Every step gets a fresh open, the same three writes and then the step itself; `driver.writes`
  // lists one size per write the driver received, compared here against {1026}.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const std::int32_t port = fw_upload_ComOpenPort_Linux(pty_.slavePath.c_str(), 115200, 0, 1, 8, 0);
    ASSERT_LE(port, PORT_HANDLE_MAX);
    FakeDriver driver;
    driver.Install();
    EXPECT_EQ(1, fw_upload_ComWriteByte_Linux(port, 0xac));
    EXPECT_EQ(1, fw_upload_ComWriteByte_Linux(port, 0x55));
    EXPECT_EQ(1, fw_upload_ComWriteBytes_Linux(port, block.data(), static_cast<std::uint32_t>(block.size())));
    EXPECT_TRUE(driver.writes.empty()) << "sent before the next step";
    step.run(port);
    EXPECT_EQ(std::vector<std::size_t>{expected.size()}, driver.writes);
    FakeDriver::Uninstall();
    EXPECT_EQ(expected, pty_.Drain());
    // The close step has already closed the descriptor, so only the other steps close it here.
    if (std::string(step.name) != "close") close(port);
  }

  // A held 1-byte write followed by a 9000-byte one: the large piece is too big to join what is
  // held, so the held byte must leave first as a write of 1, then the 9000 bytes as one write.
  port_ = fw_upload_ComOpenPort_Linux(pty_.slavePath.c_str(), 115200, 0, 1, 8, 0);
  ASSERT_LE(port_, PORT_HANDLE_MAX);
  FakeDriver driver;
  driver.Install();
  const Bytes large(9000, 0x6b);
  EXPECT_EQ(1, fw_upload_ComWriteByte_Linux(port_, 0xac));
  // The master is drained alongside the write so the 9000 bytes have somewhere to go while the
  // write is under way.
  std::thread reader([this] { pty_.Drain(); });
  EXPECT_EQ(1, fw_upload_ComWriteBytes_Linux(port_, large.data(), static_cast<std::uint32_t>(large.size())));
  reader.join();
  // Checked as a fatal assertion first, so the two index reads below stay within the vector.
  ASSERT_GE(driver.writes.size(), 2u);
  EXPECT_EQ(1u, driver.writes[0]);
  EXPECT_EQ(large.size(), driver.writes[1]) << "the large piece was split or joined";
  FakeDriver::Uninstall();
}

TEST_F(PtyPortTest, WriteOfNothingSucceedsAndSendsNothing) {
  const std::uint8_t unused = 0x42;
  // A zero count still returns 1, and the short drain confirms no byte reached the master.
  EXPECT_EQ(1, fw_upload_ComWriteBytes_Linux(port_, &unused, 0));
  EXPECT_EQ(Bytes{}, pty_.Drain(100));
}

// With the descriptor non-blocking, the line takes a large buffer only piece by piece, as a fast
// real line can; every byte must still go out, in order.
TEST_F(PtyPortTest, WriteBytesFinishesAfterShortWrites) {
  Bytes image(256 * 1024);
  // Mixing i*7 with i/251 means a run shifted by 256 bytes never matches itself, so a lost or
  // repeated chunk breaks the comparison.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  // Non-blocking, the descriptor can take part of the buffer or none of it on each try, so the
  // service has to loop until every byte is out.
  ASSERT_EQ(0, fcntl(port_, F_SETFL, fcntl(port_, F_GETFL) | O_NONBLOCK));

  Bytes received;
  // Reads 1024 bytes at a time with a pause between reads, stopping once the full count is in,
  // after 5 s of silence, or on end of file or error; `received` is only looked at after the join.
  std::thread reader([&] {
    while (received.size() < image.size()) {
      pollfd entry{pty_.master, POLLIN, 0};
      if (poll(&entry, 1, 5000) <= 0) break;
      std::uint8_t chunk[1024];
      const ssize_t n = read(pty_.master, chunk, sizeof chunk);
      if (n <= 0) break;
      received.insert(received.end(), chunk, chunk + n);
      usleep(200);  // a slow line
    }
  });
  const std::int32_t result = fw_upload_ComWriteBytes_Linux(port_, image.data(), static_cast<std::uint32_t>(image.size()));
  reader.join();
  EXPECT_EQ(1, result);
  EXPECT_EQ(image.size(), received.size());
  EXPECT_TRUE(image == received) << "bytes lost or out of order";
}

// Too large to be held, the write is made at once and its failure reported.
TEST(SerialWriteFailure, WriteToReadOnlyDescriptorReportsZero) {
  // /dev/null opened read-only makes every write fail; 9000 bytes is more than a write may hold,
  // so the failure shows in this call's own result.
  const int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  const std::vector<std::uint8_t> bytes(9000, 1);
  EXPECT_EQ(0, fw_upload_ComWriteBytes_Linux(fd, bytes.data(), static_cast<std::uint32_t>(bytes.size())));
  close(fd);
}

TEST_F(PtyPortTest, PendingBytesAndFlushInput) {
  EXPECT_EQ(0, fw_upload_ComPendingBytes_Linux(port_));
  pty_.Send({1, 2, 3});
  ASSERT_TRUE(WaitForPending(port_, 3));
  // A flush returns 0 on success and drops the three bytes waiting on the line.
  EXPECT_EQ(0, fw_upload_ComFlushInput_Linux(port_));
  EXPECT_EQ(0, fw_upload_ComPendingBytes_Linux(port_));
  pty_.Send({0xab});  // the line still works after the flush
  EXPECT_EQ(0xab, fw_upload_ComReadChar_Linux(port_));
}

// A read takes all the line has; what its caller did not ask for still counts as waiting, is
// served next, and goes with a flush.
TEST_F(PtyPortTest, BytesReadAheadAreWaitingUntilTakenOrFlushed) {
  pty_.Send({1, 2, 3, 4, 5, 6});
  ASSERT_TRUE(WaitForPending(port_, 6));
  std::uint8_t buf[2] = {};
  // The read takes all six bytes from the line and keeps 3 to 6 for later, so four still count as
  // waiting and the next ReadChar returns 3.
  EXPECT_EQ(2, fw_upload_ComReadChars_Linux(port_, buf, 2));
  EXPECT_EQ(4, fw_upload_ComPendingBytes_Linux(port_));
  EXPECT_EQ(3, fw_upload_ComReadChar_Linux(port_));
  // The flush drops the kept 4, 5 and 6 along with anything still on the line.
  EXPECT_EQ(0, fw_upload_ComFlushInput_Linux(port_));
  EXPECT_EQ(0, fw_upload_ComPendingBytes_Linux(port_));
  pty_.Send({9});
  EXPECT_EQ(9, fw_upload_ComReadChar_Linux(port_)) << "nothing of what came before the flush";
}

TEST_F(PtyPortTest, FlushInputKeepsOutputQueued) {
  // The write is only held, and the flush is the next step, so it must send those bytes while it
  // drops the input.
  EXPECT_EQ(1, fw_upload_ComWriteBytes_Linux(port_, Bytes{7, 8, 9}.data(), 3));
  EXPECT_EQ(0, fw_upload_ComFlushInput_Linux(port_));
  EXPECT_EQ((Bytes{7, 8, 9}), pty_.Drain());
}

TEST_F(PtyPortTest, CtsReadsHighWhereModemStatusIsUnavailable) {
  // With no modem lines to read, CTS is reported as 1; /dev/null below shows the same for a
  // descriptor that is not a terminal at all.
  EXPECT_EQ(1, fw_upload_ComCtsHigh_Linux(port_));  // a pty has no modem lines
  const int file = open("/dev/null", O_RDONLY);
  ASSERT_GE(file, 0);
  EXPECT_EQ(1, fw_upload_ComCtsHigh_Linux(file));
  EXPECT_EQ(0, fw_upload_ComPendingBytes_Linux(file));
  close(file);
}

TEST(SerialNoPort, ServicesOnHandleAboveLimitDoNothing) {
  const std::uint8_t bytes[2] = {1, 2};
  // INVALID_PORT, one past PORT_HANDLE_MAX and the largest int32 are all outside the handle range:
  // writes and the pending count give 0, a flush -1, and CTS 1.
  for (const std::int32_t handle : {INVALID_PORT, PORT_HANDLE_MAX + 1, 0x7fffffff}) {
    SCOPED_TRACE(handle);
    EXPECT_EQ(0, fw_upload_ComWriteByte_Linux(handle, 0x5a));
    EXPECT_EQ(0, fw_upload_ComWriteBytes_Linux(handle, bytes, 2));
    EXPECT_EQ(0, fw_upload_ComPendingBytes_Linux(handle));
    EXPECT_EQ(-1, fw_upload_ComFlushInput_Linux(handle));
    EXPECT_EQ(1, fw_upload_ComCtsHigh_Linux(handle));
  }
}

// poll, unlike an fd_set, has no ceiling at 1024.
TEST_F(PtyPortTest, ReadsWorkOnDescriptorAbove1023) {
  // 1500 lies above the 1023 an fd_set could hold; the soft limit is raised to 1501 so dup2 can
  // place the port there, and the test is skipped when the hard limit forbids it.
  constexpr int kHigh = 1500;
  rlimit limit{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
  if (limit.rlim_cur <= kHigh) {
    if (limit.rlim_max <= kHigh) GTEST_SKIP() << "descriptor limit too low for this test";
    limit.rlim_cur = kHigh + 1;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &limit));
  }
  ASSERT_EQ(kHigh, dup2(port_, kHigh));

  // 0xa7 comes back from ReadChar and the other four from ReadChars, both waiting on the high
  // descriptor.
  pty_.Send({0xa7, 1, 2, 3, 4});
  EXPECT_EQ(0xa7, fw_upload_ComReadChar_Linux(kHigh));
  std::uint8_t buf[4] = {};
  EXPECT_EQ(4, fw_upload_ComReadChars_Linux(kHigh, buf, 4));
  EXPECT_EQ((Bytes{1, 2, 3, 4}), Bytes(buf, buf + 4));
  close(kHigh);
}

TEST(SerialWaitFailure, WaitOnDescriptorThatIsNotOpenReportsAndReturnsZero) {
  // PORT_HANDLE_MAX is within the range the services accept but is not open in this process, so
  // the wait itself fails with EBADF.
  const std::int32_t closedFd = PORT_HANDLE_MAX;  // a handle the loader would treat as a port
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, fw_upload_ComReadChar_Linux(closedFd));
  EXPECT_EQ("select error in fw_upload_ComReadChar_Linux!\n: Bad file descriptor\n",
            testing::internal::GetCapturedStderr());

  // A failed wait returns 0, reports once on stderr, and leaves the buffer as it was.
  std::uint8_t buf[2] = {0xee, 0xee};
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, fw_upload_ComReadChars_Linux(closedFd, buf, 2));
  EXPECT_EQ("select error in fw_upload_ComReadChars_Linux!\n: Bad file descriptor\n",
            testing::internal::GetCapturedStderr());
  EXPECT_EQ((Bytes{0xee, 0xee}), Bytes(buf, buf + 2));
}

// Does nothing: its only job is to let SIGALRM interrupt the sleep without ending the process.
void IgnoreAlarm(int) {}

TEST(SerialClock, SleepOfZeroReturnsAtOnce) {
  const timespec start = StartClock();
  // A zero sleep returns 0 and comes back well within 100 ms.
  EXPECT_EQ(0, fw_upload_SleepMs_Linux(0));
  EXPECT_LT(ElapsedMs(start), 100);
}

TEST(SerialClock, SleepResumesAfterSignal) {
  struct sigaction action {};
  action.sa_handler = IgnoreAlarm;  // no SA_RESTART: nanosleep returns EINTR
  struct sigaction previous {};
  ASSERT_EQ(0, sigaction(SIGALRM, &action, &previous));
  itimerval timer{};
  timer.it_value.tv_usec = 50000;
  timer.it_interval.tv_usec = 50000;
  // The timer fires every 50 ms, so the 300 ms sleep is interrupted about six times; the service
  // must resume after each one and still sleep the full time.
  ASSERT_EQ(0, setitimer(ITIMER_REAL, &timer, nullptr));

  const timespec start = StartClock();
  EXPECT_EQ(0, fw_upload_SleepMs_Linux(300));
  const std::int64_t elapsed = ElapsedMs(start);

  // The timer and the previous SIGALRM action are restored before the check, so later tests run
  // without the alarm.
  const itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &previous, nullptr);
  EXPECT_GE(elapsed, 300);
}

TEST(SerialClock, NowMsFollowsTheMonotonicClock) {
  timespec before{};
  clock_gettime(CLOCK_MONOTONIC, &before);
  const std::uint64_t first = fw_upload_NowMs_Linux();
  timespec after{};
  clock_gettime(CLOCK_MONOTONIC, &after);
  const auto toMs = [](const timespec& t) {
    return static_cast<std::uint64_t>(t.tv_sec) * 1000 + static_cast<std::uint64_t>(t.tv_nsec) / 1000000;
  };
  // NowMs is read between two monotonic readings that are converted the same way, with nanoseconds
  // truncated to whole milliseconds, so it must fall between them.
  EXPECT_LE(toMs(before), first);
  EXPECT_LE(first, toMs(after));

  usleep(200000);
  const std::uint64_t second = fw_upload_NowMs_Linux();
  // After a 200 ms sleep the clock must have advanced by at least 200.
  EXPECT_GE(second - first, 200u);
}

}  // namespace
