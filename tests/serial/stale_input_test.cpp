// Bytes that reached the line before the port was opened (a chip that was already talking: a stale
// header byte, half a request) must not reach the loader as the chip's first words, neither at the
// first open nor at the switch's reopening. A pty keeps unread input for as long as one of its
// slave descriptors is open, across the port's close and reopening too, so whatever an open
// leaves behind shows.
#include <sys/ioctl.h>

#include "pty_fixture.h"
#include "serial/port_record.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Received bytes the terminal holds for a reader (the held slave and the port are one terminal).
int Queued(int fd) {
  int count = -1;
  return ioctl(fd, FIONREAD, &count) == 0 ? count : -1;
}

class StaleInputTest : public testing::Test {
 protected:
  void SetUp() override {
    fw_upload_ForgetPort();
    if (!pty_.Open()) GTEST_SKIP() << "no pseudo-terminal available";
    // Raw from the start: arriving bytes count as waiting at once, and none is echoed back.
    termios raw{};
    ASSERT_EQ(0, tcgetattr(pty_.hold, &raw));
    cfmakeraw(&raw);
    ASSERT_EQ(0, tcsetattr(pty_.hold, TCSANOW, &raw));
  }
  void TearDown() override { fw_upload_ForgetPort(); }

  // The chip sends `bytes`; returns once the terminal holds them, so that the open surely
  // comes after them.
  void ChipSends(const Bytes& bytes) {
    const int expected = Queued(pty_.hold) + static_cast<int>(bytes.size());
    pty_.Send(bytes);
    for (int i = 0; i < 400 && Queued(pty_.hold) != expected; ++i) usleep(5000);
    ASSERT_EQ(expected, Queued(pty_.hold)) << "the bytes never reached the terminal";
  }

  std::int32_t Open(std::uint8_t flowControl) {
    return fw_upload_ComOpenPort_Linux(pty_.slavePath.c_str(), 115200, 0, 1, 8, flowControl);
  }

  // Nothing from before the open is waiting or readable, and the first byte the loader reads is
  // the first one the chip sends after it.
  void ExpectOnlyWhatFollows(std::int32_t port) {
    EXPECT_EQ(0, fw_upload_ComPendingBytes_Linux(port));
    pollfd entry{port, POLLIN, 0};
    EXPECT_EQ(0, poll(&entry, 1, 100)) << "input from before the open is readable";
    pty_.Send({0x42});
    EXPECT_EQ(0x42, fw_upload_ComReadChar_Linux(port));
  }

  Pty pty_;
};

// A stray header byte and the first half of a length request (A5 10 00 EF FF).
const Bytes kStale = {0xA5, 0xA5, 0x10, 0x00};

TEST_F(StaleInputTest, FirstOpenDiscardsWhatCameBefore) {
  ASSERT_NO_FATAL_FAILURE(ChipSends(kStale));
  const std::int32_t port = Open(0);
  ASSERT_LE(port, PORT_HANDLE_MAX);
  ExpectOnlyWhatFollows(port);
  EXPECT_EQ(0, fw_upload_ComClosePort_Linux(port));
}

TEST_F(StaleInputTest, ReopeningForTheSwitchDiscardsWhatCameBefore) {
  const std::int32_t first = Open(0);
  ASSERT_LE(first, PORT_HANDLE_MAX);
  // Left unread when the switch closes the port, then more while it is closed.
  ASSERT_NO_FATAL_FAILURE(ChipSends({0xA7, 0x10, 0x00, 0x00, 0x00}));
  ASSERT_EQ(0, fw_upload_ComClosePort_Linux(first));
  ASSERT_NO_FATAL_FAILURE(ChipSends(kStale));
  ASSERT_TRUE(fw_upload_IsReopening(pty_.slavePath.c_str())) << "the next open would not be the switch's";

  const std::int32_t reopened = Open(1);
  ASSERT_LE(reopened, PORT_HANDLE_MAX);
  ExpectOnlyWhatFollows(reopened);
  EXPECT_EQ(0, fw_upload_ComClosePort_Linux(reopened));
}

}  // namespace
