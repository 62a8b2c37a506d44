// Opening and closing the port: the line settings as the device reports them afterwards.
#include <cerrno>
#include <iterator>

#include "pty_fixture.h"
#include "support/child_bound.h"

namespace {

// A failed tcgetattr is recorded as a non-fatal failure, and the zeroed settings are returned.
termios SettingsOf(int fd) {
  termios settings{};
  EXPECT_EQ(0, tcgetattr(fd, &settings));
  return settings;
}

// The lowest descriptor number the next open would get.
int NextFreeDescriptor() {
  // dup returns the lowest free number; closing it at once leaves the table as it was.
  const int fd = dup(0);
  close(fd);
  return fd;
}

// Each rate passed to the open is paired with the termios speed constant the line should report
// afterwards.
struct SpeedCase {
  std::int32_t rate;
  speed_t code;
};

// qemu-user 7.2 does not translate the termios speed constants above B460800.
const SpeedCase kSpeedsUpTo460800[] = {
    {9600, B9600},     {19200, B19200},   {38400, B38400}, {57600, B57600},
    {115200, B115200}, {230400, B230400}, {460800, B460800},
    {2000000, B0},     {4800, B0},        {-1, B0},        {0, B0},
};
const SpeedCase kSpeedsAbove460800[] = {
    {500000, B500000},   {576000, B576000},   {921600, B921600}, {1000000, B1000000},
    {1152000, B1152000}, {1500000, B1500000}, {3000000, B3000000},
};

// Each rate is opened, its output speed is read back, and the port is closed through the service,
// which must return 0.
void ExpectSpeeds(const Pty& pty, const SpeedCase* begin, const SpeedCase* end) {
  for (const SpeedCase* c = begin; c != end; ++c) {
    SCOPED_TRACE(testing::Message() << "rate " << c->rate);
    const std::int32_t port = fw_upload_ComOpenPort_Linux(pty.slavePath.c_str(), c->rate, 0, 1, 8, 0);
    ASSERT_LE(port, PORT_HANDLE_MAX);  // an unknown rate is no error: the line gets B0
    const termios settings = SettingsOf(port);
    EXPECT_EQ(c->code, cfgetospeed(&settings));
    EXPECT_EQ(0, fw_upload_ComClosePort_Linux(port));
  }
}

class PortOpenTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!pty_.Open()) GTEST_SKIP() << "no pseudo-terminal available";
  }
  Pty pty_;
};

// The cooked settings are applied through the pty's own slave descriptor, so the port opened later
// starts from them.
TEST_F(PortOpenTest, SetsRawEightNoParityOneStopWithReadTimingFromCookedStart) {
  // Start from a cooked line with two stop bits and modem control, so the changes show.
  termios cooked = SettingsOf(pty_.hold);
  cooked.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
  cooked.c_iflag |= ICRNL | IXON;
  cooked.c_oflag |= OPOST;
  // CLOCAL is cleared and CSTOPB set, so the open has to turn both of them around.
  cooked.c_cflag = (cooked.c_cflag & ~static_cast<tcflag_t>(CLOCAL)) | CSTOPB;
  cooked.c_cc[VMIN] = 1;
  cooked.c_cc[VTIME] = 0;
  ASSERT_EQ(0, tcsetattr(pty_.hold, TCSANOW, &cooked));
  const termios before = SettingsOf(pty_.hold);
  ASSERT_EQ(static_cast<tcflag_t>(ICANON), before.c_lflag & ICANON);
  // A pty keeps itself at CS8 without parity, so only the stop bits and modem control show a change.
  ASSERT_EQ(static_cast<tcflag_t>(CSTOPB), before.c_cflag & (CSTOPB | CLOCAL));

  const std::int32_t port = fw_upload_ComOpenPort_Linux(pty_.slavePath.c_str(), 115200, 0, 1, 8, 0);
  ASSERT_LE(port, PORT_HANDLE_MAX);
  const termios s = SettingsOf(port);
  EXPECT_EQ(0u, s.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN));
  EXPECT_EQ(0u, s.c_iflag & (IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON));
  EXPECT_EQ(0u, s.c_oflag & OPOST);
  EXPECT_EQ(static_cast<tcflag_t>(CS8), s.c_cflag & CSIZE);
  EXPECT_EQ(0u, s.c_cflag & (PARENB | CSTOPB));
  EXPECT_EQ(static_cast<tcflag_t>(CREAD | CLOCAL), s.c_cflag & (CREAD | CLOCAL));
  // VMIN 0 with VTIME 60 means a read returns on the first byte or after 6 s of silence, VTIME
  // counting tenths of a second.
  EXPECT_EQ(0, s.c_cc[VMIN]);
  EXPECT_EQ(60, s.c_cc[VTIME]);
  EXPECT_EQ(static_cast<speed_t>(B115200), cfgetospeed(&s));
  EXPECT_EQ(0, fw_upload_ComClosePort_Linux(port));
}

// Zero clears CRTSCTS and any nonzero flag sets it, whatever the line had before; 0x80 and 255
// show that any nonzero byte counts, not only 1.
TEST_F(PortOpenTest, FlowControlFlagSetsOrClearsRtsCts) {
  const struct {
    bool before;
    std::uint8_t flag;
    bool after;
  } kCases[] = {{false, 0, false}, {true, 0, false}, {false, 1, true}, {false, 0x80, true}, {true, 255, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "before " << c.before << ", flag " << int{c.flag});
    termios start = SettingsOf(pty_.hold);
    start.c_cflag = c.before ? (start.c_cflag | CRTSCTS) : (start.c_cflag & ~static_cast<tcflag_t>(CRTSCTS));
    ASSERT_EQ(0, tcsetattr(pty_.hold, TCSANOW, &start));
    ASSERT_EQ(c.before, (SettingsOf(pty_.hold).c_cflag & CRTSCTS) != 0);

    const std::int32_t port = fw_upload_ComOpenPort_Linux(pty_.slavePath.c_str(), 115200, 0, 1, 8, c.flag);
    ASSERT_LE(port, PORT_HANDLE_MAX);
    EXPECT_EQ(c.after, (SettingsOf(port).c_cflag & CRTSCTS) != 0);
    EXPECT_EQ(0, fw_upload_ComClosePort_Linux(port));
  }
}

TEST_F(PortOpenTest, SpeedTableUpTo460800AndUnknownRatesAsB0) {
  ExpectSpeeds(pty_, std::begin(kSpeedsUpTo460800), std::end(kSpeedsUpTo460800));
}

TEST_F(PortOpenTest, SpeedTableAbove460800) {
#ifdef TARNSTEP_TESTS_UNDER_QEMU
  GTEST_SKIP() << "qemu-user 7.2 does not translate termios speeds above B460800";
#endif
  ExpectSpeeds(pty_, std::begin(kSpeedsAbove460800), std::end(kSpeedsAbove460800));
}

// A missing device returns INVALID_PORT, whose value is 1000001, and prints two lines: the open's
// error, then one naming the path.
TEST(PortOpenFailure, MissingDeviceReportsOpenFailure) {
  testing::internal::CaptureStderr();
  const std::int32_t port = fw_upload_ComOpenPort_Linux("/nonexistent-dir/ttyNone0", 115200, 0, 1, 8, 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(INVALID_PORT, port);
  EXPECT_EQ(1000001, port);
  EXPECT_EQ("Can't open serial port: No such file or directory\n"
            "Serial port /nonexistent-dir/ttyNone0 cannot be opened: No such file or directory\n",
            err);
}

// A regular file opens but fails tcgetattr with ENOTTY; the service must close the descriptor it
// opened, so the next free number is the same before and after.
TEST(PortOpenFailure, OrdinaryFileFailsSettingsAndIsClosed) {
  char path[] = "/tmp/serial-plain-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);

  const int expectedFree = NextFreeDescriptor();
  testing::internal::CaptureStderr();
  const std::int32_t port = fw_upload_ComOpenPort_Linux(path, 115200, 0, 1, 8, 1);
  const std::string err = testing::internal::GetCapturedStderr();
  unlink(path);

  EXPECT_EQ(INVALID_PORT, port);
  EXPECT_EQ(std::string("Can't get port settings: Inappropriate ioctl for device\nSerial port ") + path +
                " cannot be used as a serial port: Inappropriate ioctl for device\n",
            err);
  EXPECT_EQ(expectedFree, NextFreeDescriptor()) << "the descriptor of the failed open leaked";
}

TEST_F(PortOpenTest, CloseReturnsCloseResultUpToTheHandleLimit) {
  const std::int32_t port = fw_upload_ComOpenPort_Linux(pty_.slavePath.c_str(), 115200, 0, 1, 8, 0);
  ASSERT_LE(port, PORT_HANDLE_MAX);
  // Close returns close's own result: 0 the first time, then -1 once the descriptor is gone.
  EXPECT_EQ(0, fw_upload_ComClosePort_Linux(port));
  EXPECT_EQ(-1, fcntl(port, F_GETFD));  // really closed
  EXPECT_EQ(-1, fw_upload_ComClosePort_Linux(port));
  // PORT_HANDLE_MAX is not open, so it gets -1 back from close rather than ending the process as
  // the handles above the limit do.
  EXPECT_EQ(-1, fw_upload_ComClosePort_Linux(PORT_HANDLE_MAX));  // the largest handle still counts as a port
}

TEST(PortCloseDeathTest, HandleAboveLimitEndsProcessWithStatus255) {
  // Handles above the limit end the process with status 255 and print nothing.
  EXPECT_EXIT(Bounded([&] { fw_upload_ComClosePort_Linux(INVALID_PORT); }), testing::ExitedWithCode(255), "^$");
  EXPECT_EXIT(Bounded([&] { fw_upload_ComClosePort_Linux(PORT_HANDLE_MAX + 1); }), testing::ExitedWithCode(255), "^$");
}

}  // namespace
