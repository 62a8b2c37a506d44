// A line that holds output back: flow control on and CTS never asserted, as on a board whose CTS
// is not wired. A pseudo-terminal ignores flow control, so the stand-in driver holds the bytes,
// on virtual time. Held output ends the run with status 8 within the limit and one line that
// names the cause; output that moves, however slowly, or that the line lets go in time, does not.
#include <cstdlib>
#include <functional>
#include <thread>

#include "fake_driver.h"
#include "support/child_bound.h"
#include "pty_fixture.h"
#include "serial/held_output.h"
#include "serial/port_record.h"

namespace {

class HeldOutputTest : public testing::Test {
 protected:
  void SetUp() override {
    fw_upload_ForgetPort();
    if (!pty_.Open()) GTEST_SKIP() << "no pseudo-terminal available";
    driver_.virtualTime = true;
    driver_.reportLines = true;  // CTS not asserted, unless a test says otherwise
    driver_.Install();
  }
  void TearDown() override {
    FakeDriver::Uninstall();
    fw_upload_ForgetPort();
  }

  // The first open, or the switch's reopening at the second rate (always with flow control).
  std::int32_t Open(bool secondRate) {
    std::int32_t port = fw_upload_ComOpenPort_Linux(pty_.slavePath.c_str(), 115200, 0, 1, 8, 1);
    if (secondRate && port <= PORT_HANDLE_MAX) {
      fw_upload_ComClosePort_Linux(port);
      port = fw_upload_ComOpenPort_Linux(pty_.slavePath.c_str(), 3000000, 0, 1, 8, 1);
    }
    return port;
  }

  // The run's end as the child reports it: the line, then the virtual time it ended at.
  static void ReportTimeOnEnd() {
    fw_upload_SetPortFailureHandler([](std::int32_t result) {
      std::fprintf(stderr, "ended at %lld ms\n", static_cast<long long>(FakeDriver::current->NowMs()));
      std::exit(result);
    });
  }

  // The line for CTS seen not asserted: the wiring's advice.
  std::string HeldLine(bool secondRate) const {
    const std::string start = "Serial port " + pty_.slavePath + ": output held by flow control for 20000 ms, CTS not asserted";
    return secondRate ? start + " at the second rate, which always runs with flow control: wire CTS, or leave out the second rate\n"
                      : start + ": wire CTS, or run with FlowControl 0\n";
  }

  Pty pty_;
  FakeDriver driver_;
};

TEST_F(HeldOutputTest, HeldOutputEndsTheRunWithinTheLimit) {
  const std::uint8_t block[16384] = {};  // more than the writes hold back and the driver takes
  struct Case {
    const char* name;
    bool secondRate;
    std::function<void(std::int32_t port)> run;
  };
  const Case cases[] = {
      // A long answer fills the driver's buffer: the write itself can never finish.
      {"write never completes, first rate", false, [&](std::int32_t port) { fw_upload_ComWriteBytes_Linux(port, block, sizeof block); }},
      {"write never completes, second rate", true, [&](std::int32_t port) { fw_upload_ComWriteBytes_Linux(port, block, sizeof block); }},
      // A short answer fits, and the loader waits for a chip that never got it.
      {"short answer, waiting for the chip, first rate", false,
       [&](std::int32_t port) {
         fw_upload_ComWriteBytes_Linux(port, block, 2);
         for (int i = 0; i < 100; ++i) fw_upload_ComReadChar_Linux(port);
       }},
      {"short answer, waiting for the chip, second rate", true,
       [&](std::int32_t port) {
         fw_upload_ComWriteBytes_Linux(port, block, 2);
         std::uint8_t request[9];
         for (int i = 0; i < 100; ++i) fw_upload_ComReadChars_Linux(port, request, sizeof request);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = [&] {
      driver_.bytesPerSecond = 0;
      ReportTimeOnEnd();
      const std::int32_t port = Open(c.secondRate);
      if (port > PORT_HANDLE_MAX) std::_Exit(50);
      c.run(port);
      std::_Exit(51);
    };
    EXPECT_EXIT(Bounded(run), testing::ExitedWithCode(RESULT_LINE_HELD), "^" + HeldLine(c.secondRate) + "ended at 20000 ms\n$");
  }
}

// The line says what is known of CTS, and only CTS seen not asserted sends the user to its wiring.
TEST_F(HeldOutputTest, HeldLineSaysWhatIsKnownOfCts) {
  const std::string port = "Serial port " + pty_.slavePath;
  struct Case {
    const char* name;
    std::uint8_t flowControl;
    bool secondRate;
    bool reported;  // whether the driver reports the modem lines
    int lines;
    std::string line;
  };
  const Case cases[] = {
      {"no flow control: CTS does not matter", 0, false, true, 0,
       port + ": output held for 20000 ms: the line takes nothing that tarnstep writes\n"},
      {"flow control, CTS asserted", 1, false, true, TIOCM_CTS | TIOCM_DSR,
       port + ": output held for 20000 ms with CTS asserted: the line takes nothing that tarnstep writes\n"},
      {"flow control, CTS asserted, second rate", 1, true, true, TIOCM_CTS,
       port + ": output held for 20000 ms with CTS asserted: the line takes nothing that tarnstep writes\n"},
      {"flow control, CTS not asserted", 1, false, true, TIOCM_DSR | TIOCM_CD, HeldLine(false)},
      {"flow control, CTS not asserted, second rate", 1, true, true, 0, HeldLine(true)},
      {"flow control, CTS unknown", 1, false, false, 0,
       port + ": output held for 20000 ms with flow control on and CTS unknown (the driver does not report it): "
              "check that CTS is wired, or run with FlowControl 0\n"},
      {"flow control, CTS unknown, second rate", 1, true, false, 0,
       port + ": output held for 20000 ms at the second rate, which always runs with flow control, and CTS unknown "
              "(the driver does not report it): check that CTS is wired, or leave out the second rate\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    driver_.reportLines = c.reported;
    driver_.lines = c.lines;
    const auto run = [&] {
      driver_.bytesPerSecond = 0;
      std::int32_t port = fw_upload_ComOpenPort_Linux(pty_.slavePath.c_str(), 115200, 0, 1, 8, c.flowControl);
      if (c.secondRate && port <= PORT_HANDLE_MAX) {
        fw_upload_ComClosePort_Linux(port);
        port = fw_upload_ComOpenPort_Linux(pty_.slavePath.c_str(), 3000000, 0, 1, 8, 1);
      }
      if (port > PORT_HANDLE_MAX) std::_Exit(50);
      fw_upload_ComWriteBytes_Linux(port, reinterpret_cast<const std::uint8_t*>("\x5a"), 1);
      for (int i = 0; i < 100; ++i) fw_upload_ComReadChar_Linux(port);
      std::_Exit(51);
    };
    EXPECT_EXIT(Bounded(run), testing::ExitedWithCode(RESULT_LINE_HELD), testing::Eq(c.line));
  }
}

// A driver whose count stands still from before the first write and never falls to 0: held
// output is judged on the bytes tarnstep wrote, so a silent chip is no held line and a close does
// not wait, while bytes of tarnstep's that the line holds still end the run.
TEST_F(HeldOutputTest, CountFromBeforeAnyWriteIsNotHeldOutput) {
  struct Case {
    const char* name;
    int bytesPerSecond;
    int exitCode;
    std::string err;
  };
  const Case cases[] = {
      {"the answer went out, the chip is silent for 30 s", -1, 0, "^closed after 0 ms, 0 discards\n$"},
      {"the answer is held", 0, RESULT_LINE_HELD, "^" + HeldLine(false) + "ended at 20000 ms\n$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = [&] {
      driver_.foreignCount = 5;
      driver_.bytesPerSecond = c.bytesPerSecond;
      ReportTimeOnEnd();
      const std::int32_t port = Open(false);
      if (port > PORT_HANDLE_MAX) std::_Exit(50);
      fw_upload_ComWriteBytes_Linux(port, reinterpret_cast<const std::uint8_t*>("\x5a\x5a"), 2);
      for (int i = 0; i < 15; ++i) fw_upload_ComReadChar_Linux(port);
      const std::int64_t before = driver_.NowMs();
      fw_upload_ComClosePort_Linux(port);
      std::fprintf(stderr, "closed after %lld ms, %d discards\n", static_cast<long long>(driver_.NowMs() - before),
                   driver_.discards);
      std::_Exit(0);
    };
    EXPECT_EXIT(Bounded(run), testing::ExitedWithCode(c.exitCode), c.err);
  }
}

TEST_F(HeldOutputTest, OutputThatMovesOrIsLetGoInTimeGoesOut) {
  std::vector<std::uint8_t> range(65536);
  for (std::size_t i = 0; i < range.size(); ++i) range[i] = static_cast<std::uint8_t>(i * 7);
  struct Case {
    const char* name;
    int bytesPerSecond;
    std::int64_t releaseAtMs;
    std::size_t writableBelow;
    bool countsOutput;
  };
  const Case cases[] = {
      {"held for 19.9 s, then let go", 0, 19900, SIZE_MAX, true},
      {"a slow line: 64 KiB at 9600 baud take 68 s", 960, -1, SIZE_MAX, true},
      // A write that finds the port full waits until the tty's buffer is down to 256 bytes:
      // 38 s at this pace, while every byte moves.
      {"a slower line, behind a tty's wake-up threshold", 100, -1, 256, true},
      // Without a count only the writes tell that output moves: each that puts bytes in starts
      // the limit again.
      {"a slow line whose driver keeps no count", 960, -1, SIZE_MAX, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = [&] {
      driver_.bytesPerSecond = c.bytesPerSecond;
      driver_.releaseAtNs = c.releaseAtMs * 1000000;
      driver_.writableBelow = c.writableBelow;
      driver_.countsOutput = c.countsOutput;
      const std::int32_t port = Open(false);
      if (port > PORT_HANDLE_MAX) std::_Exit(50);
      std::vector<std::uint8_t> sent;
      std::thread reader([&] {
        const timespec start = StartClock();
        while (sent.size() < range.size() && ElapsedMs(start) < 30000) {
          const std::vector<std::uint8_t> got = pty_.Drain(10);
          sent.insert(sent.end(), got.begin(), got.end());
        }
      });
      const std::int32_t written = fw_upload_ComWriteBytes_Linux(port, range.data(), static_cast<std::uint32_t>(range.size()));
      // Then the wait for the chip's answer, which comes once everything has gone out.
      for (int i = 0; i < 100 && !driver_.held.empty(); ++i) fw_upload_ComReadChar_Linux(port);
      reader.join();
      std::fprintf(stderr, "write %d; %s; %d discards\n", written, sent == range ? "every byte in order" : "bytes lost",
                   driver_.discards);
      std::_Exit(0);
    };
    EXPECT_EXIT(Bounded(run), testing::ExitedWithCode(0), "^write 1; every byte in order; 0 discards\n$");
  }
}

TEST_F(HeldOutputTest, CloseDiscardsHeldOutputAndReturnsAtOnce) {
  driver_.bytesPerSecond = 0;
  const std::int32_t port = Open(false);
  ASSERT_LE(port, PORT_HANDLE_MAX);
  const std::uint8_t answer[68] = {};
  fw_upload_ComWriteBytes_Linux(port, answer, sizeof answer);
  // Flushing the chip's input leaves the loader's output where it is.
  EXPECT_EQ(0, fw_upload_ComFlushInput_Linux(port));
  EXPECT_EQ(sizeof answer, driver_.held.size());
  const std::int64_t before = driver_.NowMs();
  EXPECT_EQ(0, fw_upload_ComClosePort_Linux(port));
  EXPECT_EQ((std::vector<int>{TCIFLUSH, TCOFLUSH}), driver_.flushes) << "the queues flushed, in order";
  EXPECT_TRUE(driver_.held.empty());
  EXPECT_LE(driver_.NowMs() - before, 1000) << "virtual ms spent in the close";
}

// On the way out (in an exit handler) the writes held back get a bounded send: they go out while
// the line takes them; output that stops moving for as long as a close allows is discarded, and
// the process ends with the status it was leaving with, never with another set from inside the
// exit handler.
TEST_F(HeldOutputTest, OnTheWayOutHeldOutputIsDiscardedAndTheStatusKept) {
  const std::vector<std::uint8_t> reply(8000, 0x5a);  // held back by the writes; more than the driver takes
  const char* const discarded = "^driver: output discarded\ndriver: low latency off\n$";
  struct Case {
    const char* name;
    int bytesPerSecond;
    std::int64_t releaseAtMs;
    const char* err;
  };
  const Case cases[] = {
      {"held for good", 0, -1, discarded},
      {"held for 5 s, longer than a close waits", 0, 5000, discarded},
      {"a line that moves, for 4 s", 2000, -1, "^driver: low latency off\n$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = [&] {
      driver_.bytesPerSecond = c.bytesPerSecond;
      driver_.releaseAtNs = c.releaseAtMs * 1000000;
      const std::int32_t port = Open(false);
      if (port > PORT_HANDLE_MAX) std::_Exit(50);
      driver_.announceSets = true;
      fw_upload_ComWriteBytes_Linux(port, reply.data(), static_cast<std::uint32_t>(reply.size()));
      std::exit(4);
    };
    EXPECT_EXIT(Bounded(run), testing::ExitedWithCode(4), c.err);
  }
}

}  // namespace
