// A port that goes away: the other end of the pseudo-terminal closes, as a USB adapter does when
// it is unplugged. The line hangs up: poll reports it, a read gets nothing, a write EIO, and the
// device node disappears. Every service that waits or reads ends the run with status 7 and one
// line naming the port; a write only notes the loss, and CTS reads as before.
#include <sys/wait.h>

#include <functional>

#include "fake_driver.h"
#include "pty_fixture.h"
#include "support/child_bound.h"
#include "support/child_process.h"
#include "serial/port_record.h"

namespace {

class PortLossTest : public testing::Test {
 protected:
  void SetUp() override {
    fw_upload_ForgetPort();
    if (!pty_.Open()) GTEST_SKIP() << "no pseudo-terminal available";
    port_ = fw_upload_ComOpenPort_Linux(pty_.slavePath.c_str(), 115200, 0, 1, 8, 0);
    ASSERT_LE(port_, PORT_HANDLE_MAX);
    lostLine_ = "^Lost serial port " + pty_.slavePath + ": Input/output error\n$";
  }
  void TearDown() override {
    if (port_ >= 0 && port_ <= PORT_HANDLE_MAX) close(port_);
    fw_upload_ForgetPort();
  }

  // The chip's end goes away, with `unread` still on its way to the loader.
  void Unplug(const std::vector<std::uint8_t>& unread = {}) {
    if (!unread.empty()) pty_.Send(unread);
    close(pty_.hold);
    close(pty_.master);
    pty_.hold = -1;
    pty_.master = -1;
  }

  Pty pty_;
  std::int32_t port_ = INVALID_PORT;
  std::string lostLine_;
};

TEST_F(PortLossTest, EveryReadingServiceEndsTheRun) {
  std::uint8_t buffer[4];
  struct Case {
    const char* name;
    std::function<void()> call;
  };
  const Case cases[] = {
      {"ComReadChar", [&] { fw_upload_ComReadChar_Linux(port_); }},
      {"ComReadChars", [&] { fw_upload_ComReadChars_Linux(port_, buffer, 4); }},
      {"ComPendingBytes", [&] { fw_upload_ComPendingBytes_Linux(port_); }},
      {"ComFlushInput", [&] { fw_upload_ComFlushInput_Linux(port_); }},
  };
  Unplug({0xA5, 0x10});  // bytes in flight are lost with the line
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(Bounded([&] { c.call(); }), testing::ExitedWithCode(RESULT_PORT_LOST), lostLine_);
  }
}

TEST_F(PortLossTest, ReadWaitingOnTheLineEndsWhenItHangsUp) {
  // The chip's end lives on alone in another process for a moment, then goes away.
  const pid_t chip = fork();
  ASSERT_GE(chip, 0);
  if (chip == 0) {
    close(pty_.hold);
    usleep(300000);
    _exit(0);
  }
  Unplug();
  // The wait would last 2 s on a silent line; the hang-up ends it at once.
  const timespec start = StartClock();
  const auto readUntilLost = [&] {
    fw_upload_ComReadChar_Linux(port_);
    std::_Exit(ElapsedMs(start) < 1500 ? 50 : 51);
  };
  EXPECT_EXIT(Bounded(readUntilLost), testing::ExitedWithCode(RESULT_PORT_LOST), lostLine_);
  EXPECT_LT(ElapsedMs(start), 1500);
  waitpid(chip, nullptr, 0);
}

TEST_F(PortLossTest, WriteOnlyNotesTheLossAndTheNextReadEndsTheRun) {
  Unplug();
  const auto writeThenRead = [this] {
    const std::uint8_t bytes[2] = {0x5A, 0x5A};
    fw_upload_ComWriteBytes_Linux(port_, bytes, 2);  // held, to go out with the next
    fw_upload_ComWriteByte_Linux(port_, 0x5A);
    // After the chip's last request this is all that happens: CTS reads high, the run goes on.
    if (fw_upload_ComCtsHigh_Linux(port_) != 1) std::_Exit(52);
    fw_upload_ComReadChar_Linux(port_);
    std::_Exit(53);
  };
  EXPECT_EXIT(Bounded(writeThenRead), testing::ExitedWithCode(RESULT_PORT_LOST), lostLine_);
}

// The chip's last bytes, already read from the port, are taken before the loss ends the run:
// the chip's next request may be among them, and a download whose last request has arrived
// still completes. The run ends at the first read that finds nothing left.
TEST_F(PortLossTest, BytesAlreadyReadAreTakenBeforeTheLossEndsTheRun) {
  pty_.Send({0xA7, 0x10, 0x20, 0x30});
  ASSERT_EQ(0xA7, fw_upload_ComReadChar_Linux(port_));  // and the rest with it, in one read
  Unplug();
  const auto writeThenRead = [this] {
    fw_upload_ComWriteByte_Linux(port_, 0x5A);
    fw_upload_ComCtsHigh_Linux(port_);  // sends the write, which finds the port gone
    const std::int32_t pending = fw_upload_ComPendingBytes_Linux(port_);
    const std::int32_t first = fw_upload_ComReadChar_Linux(port_);
    std::uint8_t rest[2] = {};
    const std::int32_t got = fw_upload_ComReadChars_Linux(port_, rest, 2);
    std::fprintf(stderr, "%d waiting; taken %02x, %d: %02x %02x\n", pending, first, got, rest[0], rest[1]);
    fw_upload_ComReadChar_Linux(port_);
    std::_Exit(53);
  };
  EXPECT_EXIT(Bounded(writeThenRead), testing::ExitedWithCode(RESULT_PORT_LOST),
              "^3 waiting; taken 10, 2: 20 30\n" + lostLine_.substr(1));
}

TEST_F(PortLossTest, LostPortIsNeitherClosedNorReopenedForTheSwitch) {
  Unplug();
  const auto writeThenClose = [this] {
    const std::uint8_t payload[52] = {};
    fw_upload_ComWriteBytes_Linux(port_, payload, sizeof payload);
    fw_upload_ComClosePort_Linux(port_);
    std::_Exit(50);
  };
  EXPECT_EXIT(Bounded(writeThenClose), testing::ExitedWithCode(RESULT_PORT_LOST), lostLine_);
}

// The port is named by a link, as /dev/serial/by-id names an adapter, and the link goes with
// it: a pseudo-terminal's own name may be taken at once by another test's new one.
TEST_F(PortLossTest, PortGoneBetweenCloseAndReopenEndsTheRun) {
  close(port_);
  fw_upload_ForgetPort();
  const TempDir dir;
  const std::string path = dir.File("by-id-port");
  ASSERT_EQ(0, symlink(pty_.slavePath.c_str(), path.c_str()));
  port_ = fw_upload_ComOpenPort_Linux(path.c_str(), 115200, 0, 1, 8, 0);
  ASSERT_LE(port_, PORT_HANDLE_MAX);
  ASSERT_EQ(0, fw_upload_ComClosePort_Linux(port_));
  port_ = INVALID_PORT;
  Unplug();
  ASSERT_EQ(0, unlink(path.c_str()));
  EXPECT_EXIT(Bounded([&] { fw_upload_ComOpenPort_Linux(path.c_str(), 3000000, 0, 1, 8, 1); }),
              testing::ExitedWithCode(RESULT_PORT_LOST),
              "^Lost serial port " + path + ": No such file or directory\n$");
}

// A driver that answers a write with an error meaning its device has gone (a USB serial driver
// gives ENODEV once the adapter is unplugged): the loss is noted and the next read ends the run,
// naming the reason. Any other error fails the write alone.
TEST_F(PortLossTest, WriteErrorsThatMeanTheDeviceHasGone) {
  FakeDriver driver;
  driver.Install();
  struct Case {
    int err;
    bool lost;
  };
  const Case cases[] = {{EIO, true}, {ENXIO, true}, {ENODEV, true}, {EINVAL, false}, {ENOSPC, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(strerror(c.err));
    driver.writeError = c.err;
    const auto writeThenRead = [this] {
      const std::uint8_t bytes[2] = {0x5A, 0x5A};
      fw_upload_ComWriteBytes_Linux(port_, bytes, 2);  // held: the next step sends it
      fw_upload_ComPendingBytes_Linux(port_);
      std::_Exit(0);
    };
    if (c.lost) {
      EXPECT_EXIT(Bounded(writeThenRead), testing::ExitedWithCode(RESULT_PORT_LOST),
                  testing::Eq("Lost serial port " + pty_.slavePath + ": " + strerror(c.err) + "\n"));
    } else {
      EXPECT_EXIT(Bounded(writeThenRead), testing::ExitedWithCode(0), "^$");
    }
  }
  FakeDriver::Uninstall();
}

TEST_F(PortLossTest, HandlerEndsTheRunItsOwnWay) {
  fw_upload_SetPortFailureHandler([](std::int32_t) {
    std::fputs("handler\n", stderr);
    std::exit(70);
  });
  Unplug();
  EXPECT_EXIT(Bounded([&] { fw_upload_ComReadChar_Linux(port_); }), testing::ExitedWithCode(70),
              lostLine_.substr(0, lostLine_.size() - 1) + "handler\n$");
}

}  // namespace
