// The front end's steps in-process: command line, banner, outcome and CTS watch on the fake port.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "frontend/frontend.h"
#include "state/upload_state.h"
#include "serial/serial_linux.h"
#include "support/child_process.h"
#include "support/fake_port.h"
#include "support/loader_texts.h"

namespace {


// Everything fn prints on standard output, byte for byte.
template <typename Fn>
std::string StdoutOf(Fn fn) {
  // Flushing first keeps output that stdio buffered before the capture from being counted as fn's.
  std::fflush(stdout);
  testing::internal::CaptureStdout();
  fn();
  return testing::internal::GetCapturedStdout();
}

// Each test starts from a default UploadState with the services routed to port_; TearDown closes
// whatever the test left open while those fake services are still installed, and only then
// uninstalls them.
class FrontendTest : public testing::Test {
 protected:
  void SetUp() override {
    UploadState = UploadStateRecord{};
    InstallFakeServices(&port_);
  }
  void TearDown() override {
    fw_upload_CloseAll();
    InstallFakeServices(nullptr);
  }
  void OpenSomeImage() {
    UploadState.imageFile = std::tmpfile();
    ASSERT_NE(nullptr, UploadState.imageFile);
  }

  // Tests reset this fake by assigning FakePort{} to it, which keeps its address, so the pointer
  // given to InstallFakeServices stays valid.
  FakePort port_;
};

// ---- CTS watch ----

struct CtsCase {
  const char* name;
  std::uint8_t mode;
  std::int32_t secondBaudRate;
  std::vector<std::int32_t> cts;  // ComCtsHigh results in order; then high for good
  std::uint64_t stepMs;           // the virtual clock's advance per NowMs call
  // Expected standard output of the watch.
  const char* out;
  // Expected number of CTS polls.
  int polls;
  // Expected total milliseconds slept.
  std::uint64_t pauseMs;
};

// highPolls polls that find CTS high, then one that finds it asserted.
std::vector<std::int32_t> HighThenLow(int highPolls) {
  // For example HighThenLow(2) gives {1, 1, 0}, so CTS is found asserted on the third poll.
  std::vector<std::int32_t> results(static_cast<std::size_t>(highPolls), 1);
  results.push_back(0);
  return results;
}

const char* const kHigh = "CTS is high\nError code is 0\n";
const char* const kLow = "CTS is low\n";

// By these rows, offset mode with any nonzero second rate, even -1 or 1, watches for 1000 polls
// and pauses 100 ms, and every other row watches for 500 polls and pauses 500 ms. The pause is
// expected even when CTS is found low at once. The last three rows show a poll always comes before
// the clock is checked: a 5000 ms step still gives one poll, a 500 ms step ends the watch after
// one poll, and a 499 ms step needs two.
const CtsCase kCtsCases[] = {
    {"length mode, no second rate", MODE_LENGTH_REQUEST, 0, {}, 1, kHigh, 500, 500},
    {"offset mode, no second rate", MODE_OFFSET_REQUEST, 0, {}, 1, kHigh, 500, 500},
    {"length mode, second rate", MODE_LENGTH_REQUEST, 3000000, {}, 1, kHigh, 500, 500},
    {"offset mode, second rate", MODE_OFFSET_REQUEST, 3000000, {}, 1, kHigh, 1000, 100},
    {"offset mode, any nonzero second rate", MODE_OFFSET_REQUEST, -1, {}, 1, kHigh, 1000, 100},
    {"asserted at once", MODE_LENGTH_REQUEST, 0, HighThenLow(0), 1, kLow, 1, 500},
    {"asserted on the third poll", MODE_OFFSET_REQUEST, 115200, HighThenLow(2), 1, kLow, 3, 100},
    {"asserted on the last poll of the window", MODE_LENGTH_REQUEST, 0, HighThenLow(499), 1, kLow, 500, 500},
    {"asserted just after the window", MODE_LENGTH_REQUEST, 0, HighThenLow(500), 1, kHigh, 500, 500},
    {"asserted on the last poll of the long window", MODE_OFFSET_REQUEST, 1, HighThenLow(999), 1, kLow, 1000, 100},
    {"clock past the end at once: still one poll", MODE_LENGTH_REQUEST, 0, {}, 5000, kHigh, 1, 500},
    {"clock reaches the end exactly", MODE_LENGTH_REQUEST, 0, {}, 500, kHigh, 1, 500},
    {"clock one short of the end", MODE_LENGTH_REQUEST, 0, {}, 499, kHigh, 2, 500},
};

TEST_F(FrontendTest, CtsWatchWindowsAndFindings) {
  for (const CtsCase& c : kCtsCases) {
    SCOPED_TRACE(c.name);
    UploadState = UploadStateRecord{};
    UploadState.protocolMode = c.mode;
    UploadState.portFd = 5;
    OpenSomeImage();
    // A fresh fake per case brings the poll and sleep counters back to zero.
    port_ = FakePort{};
    port_.ctsHighResults = c.cts;
    port_.nowStepMs = c.stepMs;

    std::int32_t status = -1;
    EXPECT_EQ(c.out, StdoutOf([&] { status = fw_upload_WatchCts(c.secondBaudRate); }));
    EXPECT_EQ(0, status);
    EXPECT_EQ(c.polls, port_.ctsPolls);
    EXPECT_EQ(c.pauseMs, port_.sleptMs);
    // The watch closes the image even when it returns 0.
    EXPECT_EQ(nullptr, UploadState.imageFile);
  }
}

// ---- outcome ----

TEST_F(FrontendTest, DownloadErrorReportsCodeAndSkipsCtsWatch) {
  // Every nonzero result is printed as a download error with its code and returned unchanged, with
  // no CTS poll and no sleep.
  for (const std::int32_t result : {1, 4, 6, 11}) {
    SCOPED_TRACE(result);
    OpenSomeImage();
    port_ = FakePort{};
    std::int32_t status = -1;
    const std::string out = StdoutOf([&] { status = fw_upload_ReportOutcome(result, 0, 3000000); });
    EXPECT_EQ("\nDownload Error\nError code is " + std::to_string(result) + "\n", out);
    EXPECT_EQ(result, status);
    EXPECT_EQ(0, port_.ctsPolls);
    EXPECT_EQ(0u, port_.sleptMs);
    EXPECT_EQ(nullptr, UploadState.imageFile);
  }
}

TEST_F(FrontendTest, CompleteDownloadReportsElapsedTimeThenCts) {
  OpenSomeImage();
  port_.nowMs = 5000;
  // The very first poll finds CTS asserted.
  port_.ctsHighResults = {0};
  std::int32_t status = -1;
  // The second argument is the start time: 5000 on the clock minus 1234 gives the printed
  // time:3766.
  const std::string out = StdoutOf([&] { status = fw_upload_ReportOutcome(0, 1234, 0); });
  EXPECT_EQ("\nDownload Complete\ntime:3766\nCTS is low\n", out);
  EXPECT_EQ(0, status);
  EXPECT_EQ(nullptr, UploadState.imageFile);
}

TEST_F(FrontendTest, CompleteDownloadWithCtsStayingHigh) {
  OpenSomeImage();
  UploadState.protocolMode = MODE_OFFSET_REQUEST;
  port_.nowMs = 100;
  port_.nowStepMs = 10;
  std::int32_t status = -1;
  // The first clock read returns 100, so the time is 0 even with a 10 ms step. Offset mode with a
  // second rate then gives the 100 ms pause.
  const std::string out = StdoutOf([&] { status = fw_upload_ReportOutcome(0, 100, 115200); });
  EXPECT_EQ("\nDownload Complete\ntime:0\nCTS is high\nError code is 0\n", out);
  EXPECT_EQ(0, status);
  EXPECT_EQ(100u, port_.sleptMs);
}

// Closing twice must leave imageFile null both times.
TEST_F(FrontendTest, CloseAllClosesTheImageOnce) {
  OpenSomeImage();
  fw_upload_CloseAll();
  EXPECT_EQ(nullptr, UploadState.imageFile);
  fw_upload_CloseAll();  // nothing open: no fclose of a null stream
  EXPECT_EQ(nullptr, UploadState.imageFile);
}

// An image that fails when it is loaded is named on standard error with the system's reason;
// failures that are not the image's add nothing.
TEST_F(FrontendTest, ImageFailuresAreNamedWithTheirReason) {
  // The default size of 1 << 30 is the 1073741824 that appears in the messages.
  struct Case {
    std::int32_t result;
    int imageErrno;
    const char* err;
    long long size = 1L << 30;
  };
  // The message depends on the result code and errno, not on imageSize. Code 3 says the size is 0
  // even though imageSize is 1 << 30, and code 5 with errno 0 reports a short read. Codes 1 and 4
  // print nothing. Only the EFBIG row sets a size, 5 << 30, which is past the 4294967295 limit the
  // message quotes.
  const Case cases[] = {
      {2, ESPIPE, "Image file fw.bin cannot be used: Illegal seek\n"},
      {3, 0, "Image file fw.bin cannot be used: its size is 0\n"},
      {5, EIO, "Image file fw.bin cannot be used: Input/output error\n"},
      {5, 0, "Image file fw.bin cannot be used: it ended before its 1073741824 bytes were read\n"},
      {11, ENOMEM, "Image file fw.bin cannot be used: Cannot allocate memory (1073741824 bytes)\n"},
      {1, 0, ""},
      {4, 0, ""},
      {5, EFBIG, "Image file fw.bin cannot be used: File too large (5368709120 bytes; the chip's 32-bit offsets reach 4294967295)\n",
       5LL << 30},
  };
  // One image serves every case, since naming a refusal writes only to standard error.
  OpenSomeImage();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    UploadState.imageSize = c.size;
    UploadState.imageErrno = c.imageErrno;
    // Standard error is captured around the stdout capture, so both streams are checked for the
    // same call.
    testing::internal::CaptureStderr();
    EXPECT_EQ("", StdoutOf([&] { fw_upload_NameImageRefusal("fw.bin", c.result); }));
    EXPECT_EQ(c.err, testing::internal::GetCapturedStderr());
  }
}

// ---- command line ----

class CommandLineTest : public FrontendTest {
 protected:
  // The image holds four bytes whose first is 7, so a successful run can read it back to prove the
  // stream was opened for reading.
  void SetUp() override {
    FrontendTest::SetUp();
    image_ = dir_.File("image.bin");
    WriteFileBytes(image_, std::string("\x07\x00\x00\x00", 4));
  }
  // Runs the command-line step on tarnstep plus args; returns its status and stores its output.
  // The arguments stay alive until the next call, as run_ points into them.
  std::int32_t Read(std::vector<std::string> args) {
    // The program name is prepended, and argv ends with a null the way main receives it. argc
    // counts only the strings.
    args_ = std::move(args);
    args_.insert(args_.begin(), "tarnstep");
    std::vector<char*> argv;
    for (std::string& a : args_) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::int32_t status = -1;
    out_ = StdoutOf([&] { status = fw_upload_ReadCommandLine(static_cast<int>(args_.size()), argv.data(), &run_); });
    return status;
  }

  TempDir dir_;
  std::string image_;
  std::vector<std::string> args_;
  RunArguments run_;
  std::string out_;
};

TEST_F(CommandLineTest, WrongArgumentCountPrintsUsage) {
  // Zero, three and six arguments all print usage, so only four or five arguments after the
  // program name are accepted.
  const std::vector<std::vector<std::string>> kCases = {
      {},
      {"/dev/ttyUSB0", "115200", "0"},
      {"/dev/ttyUSB0", "115200", "0", "image.bin", "3000000", "extra"},
  };
  for (const auto& args : kCases) {
    SCOPED_TRACE(args.size());
    EXPECT_EQ(1, Read(args));
    EXPECT_EQ(kUsage, out_);
    EXPECT_EQ(nullptr, UploadState.imageFile);
  }
}

TEST_F(CommandLineTest, FlowControlAbove255IsRefusedBeforeTheFileIsOpened) {
  // Each value is refused with the flow-control usage rather than a file error, although the named
  // image does not exist. That output shows the range check runs before the file is opened.
  for (const char* flow : {"256", "-1", "99999999999", "4294967295"}) {
    SCOPED_TRACE(flow);
    EXPECT_EQ(1, Read({"/dev/ttyUSB0", "115200", flow, "no-such-file.bin"}));
    EXPECT_EQ(kFlowUsage, out_);
    EXPECT_EQ(nullptr, UploadState.imageFile);
  }
}

TEST_F(CommandLineTest, AcceptedValuesAndTheirConversion) {
  const struct {
    const char* baud;
    const char* flow;
    const char* second;  // null: four arguments
    std::int32_t baudRate;
    std::uint32_t flowControl;
    std::int32_t secondBaudRate;
  } kCases[] = {
      {"115200", "0", nullptr, 115200, 0, 0},
      {"115200", "1", "3000000", 115200, 1, 3000000},
      {"9600", "255", "0", 9600, 255, 0},
      {"3000000", "007", "2000000", 3000000, 7, 2000000},  // any second rate that fits: the switch judges it
      {"9600", "0", "2147483647", 9600, 0, 2147483647},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.baud << " " << c.flow << " " << (c.second ? c.second : "-"));
    // Each accepted run opens the image, so the previous case's stream is closed first.
    fw_upload_CloseAll();
    run_ = RunArguments{};
    std::vector<std::string> args = {"/dev/ttyUSB0", c.baud, c.flow, image_};
    if (c.second != nullptr) args.push_back(c.second);
    ASSERT_EQ(0, Read(args));
    EXPECT_EQ("", out_);
    EXPECT_STREQ("/dev/ttyUSB0", run_.comPort);
    EXPECT_EQ(image_, run_.fileName);
    EXPECT_EQ(c.baudRate, run_.baudRate);
    EXPECT_EQ(c.flowControl, run_.flowControl);
    EXPECT_EQ(c.secondBaudRate, run_.secondBaudRate);
    // A given second rate of "0" still sets hasSecondBaudRate, so a zero that was given differs
    // from one that was left out.
    EXPECT_EQ(c.second != nullptr, run_.hasSecondBaudRate);
    ASSERT_NE(nullptr, UploadState.imageFile);
    std::uint8_t first = 0;
    EXPECT_EQ(1u, std::fread(&first, 1, 1, UploadState.imageFile));  // opened for reading
    // "007" yields 7 in the flowControl check, and this byte read confirms that the 7 stored first
    // in the file comes back.
    EXPECT_EQ(7, first);
  }
}

TEST_F(CommandLineTest, MissingImageFile) {
  EXPECT_EQ(1, Read({"/dev/ttyUSB0", "115200", "0", dir_.File("absent.bin")}));
  // The error text ends without a newline.
  EXPECT_EQ("\nError in getting file descriptor", out_);
  EXPECT_EQ(nullptr, UploadState.imageFile);
}

TEST_F(CommandLineTest, BannerShowsSecondRateOnlyWhenGiven) {
  // The port name is printed exactly as given, without a /dev prefix.
  ASSERT_EQ(0, Read({"ttyUSB3", "115200", "255", image_}));
  EXPECT_EQ("Protocol: Quenvar Proprietary\n"
            "Tarnstep Version: M322\n"
            "ComPort : ttyUSB3\n"
            "BaudRate: 115200\n"
            "FlowControl: 255\n"
            "Filename: " + image_ + "\n",
            StdoutOf([&] { fw_upload_PrintBanner(run_); }));

  // Closes the first run's image before the second Read opens it again.
  fw_upload_CloseAll();
  ASSERT_EQ(0, Read({"/dev/ttyS0", "1500000", "0", image_, "0"}));
  EXPECT_EQ("Protocol: Quenvar Proprietary\n"
            "Tarnstep Version: M322\n"
            "ComPort : /dev/ttyS0\n"
            "BaudRate: 1500000\n"
            "FlowControl: 0\n"
            "Filename: " + image_ + "\n"
            "Second BaudRate: 0\n",
            StdoutOf([&] { fw_upload_PrintBanner(run_); }));
}

// ---- service table ----

TEST(ServiceTable, InstallerFillsEverySlotWithItsLinuxService) {
  // Starting from an all-null table means each slot check proves the installer filled that slot.
  ComServices = ComServiceTable{};
  fw_upload_InstallLinuxServices();
  EXPECT_EQ(&fw_upload_NowMs_Linux, ComServices.NowMs);
  EXPECT_EQ(&fw_upload_SleepMs_Linux, ComServices.SleepMs);
  EXPECT_EQ(&fw_upload_ComOpenPort_Linux, ComServices.ComOpenPort);
  EXPECT_EQ(&fw_upload_ComClosePort_Linux, ComServices.ComClosePort);
  EXPECT_EQ(&fw_upload_ComReadChar_Linux, ComServices.ComReadChar);
  EXPECT_EQ(&fw_upload_ComReadChars_Linux, ComServices.ComReadChars);
  EXPECT_EQ(&fw_upload_ComPendingBytes_Linux, ComServices.ComPendingBytes);
  EXPECT_EQ(&fw_upload_ComFlushInput_Linux, ComServices.ComFlushInput);
  EXPECT_EQ(&fw_upload_ComWriteByte_Linux, ComServices.ComWriteByte);
  EXPECT_EQ(&fw_upload_ComWriteBytes_Linux, ComServices.ComWriteBytes);
  EXPECT_EQ(&fw_upload_ComCtsHigh_Linux, ComServices.ComCtsHigh);
  EXPECT_EQ(&fw_upload_ComWaitCts_Linux, ComServices.ComWaitCts);
  // Resetting the table again keeps later tests from reaching the Linux services.
  ComServices = ComServiceTable{};
}

}  // namespace
