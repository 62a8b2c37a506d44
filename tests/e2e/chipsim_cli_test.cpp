// chipsim by hand, as the emulated board's script runs it: it prints the terminal's path at once,
// waits behind a UART for the start marker, runs a command in the middle of the transfer, and
// ends with its report and verdict on the download's end or on SIGTERM; it can leave stale input on
// the line before the loader opens it.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "chipsim/image.h"
#include "chipsim/session.h"
#include "support/child_process.h"
#include "support/generated_image.h"

namespace {

// chipsim by hand, its standard output going to `outPath` so that the test can read it while it
// runs (through the cross build's emulator, like every program a test starts).
class ChipsimByHand {
 public:
  ChipsimByHand(const std::string& outPath, const std::vector<std::string>& options) {
    std::vector<std::string> args = TestEmulator();
    args.push_back(CHIPSIM_BIN);
    args.insert(args.end(), options.begin(), options.end());
    pid_ = fork();
    if (pid_ != 0) return;
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in = open("/dev/null", O_RDONLY);
    if (out < 0 || in < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  ~ChipsimByHand() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // Its exit status, or -1 when it had not exited within `timeoutMs` (it is then killed).
  int Wait(int timeoutMs) {
    for (int waited = 0; waited <= timeoutMs; waited += 10) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      usleep(10000);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
};

// Waits for chipsim's "chip waiting on PATH ..." line in its output file; returns PATH.
std::string WaitingPath(const std::string& outPath) {
  const std::string lead = "chipsim: chip waiting on ";
  for (int i = 0; i < 500; ++i) {
    const std::string out = ReadFileBytes(outPath);
    const std::size_t at = out.find(lead);
    if (at != std::string::npos && out.find(' ', at + lead.size()) != std::string::npos) {
      return out.substr(at + lead.size(), out.find(' ', at + lead.size()) - at - lead.size());
    }
    usleep(10000);
  }
  return "";
}

bool SetSpeed(int fd, speed_t speed) {
  termios settings{};
  if (tcgetattr(fd, &settings) != 0) return false;
  cfmakeraw(&settings);
  cfsetospeed(&settings, speed);
  return tcsetattr(fd, TCSANOW, &settings) == 0;
}

TEST(ChipsimByHand, BehindAUartItWaitsForTheMarkerAndRunsTheTransferCommandOnce) {
  TempDir dir;
  const std::string file = dir.File("image.bin");
  std::vector<std::uint8_t> image;
  ASSERT_TRUE(WriteGeneratedImage(file, 20000, 9, &image));
  const std::string out = dir.File("chipsim.out");
  const std::string marks = dir.File("marks");
  ChipsimByHand chip(out, {"--uart", "--start-marker", "9600", "--image", file, "--timeout-s", "60", "--on-transfer",
                           "echo half >> " + marks});
  ASSERT_GT(chip.pid(), 0);
  const std::string port = WaitingPath(out);
  ASSERT_FALSE(port.empty()) << ReadFileBytes(out);
  // What the emulator does: holds the slave, sets its own rate, then the board's marker.
  const int uart = open(port.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(uart, 0);
  ASSERT_TRUE(SetSpeed(uart, B115200));
  usleep(100000);
  ASSERT_TRUE(SetSpeed(uart, B9600));
  usleep(100000);
  const ProgramResult download = RunProgram({TARNSTEP_BIN, port, "115200", "0", file});
  const int status = chip.Wait(30000);
  close(uart);

  EXPECT_EQ(0, download.exitStatus) << download.out << download.err;
  EXPECT_EQ(0, status);
  const std::string report = ReadFileBytes(out);
  EXPECT_NE(std::string::npos, report.find("chipsim: the line was set to the start marker's rate\n")) << report;
  EXPECT_NE(std::string::npos, report.find(": running echo half")) << report;
  EXPECT_NE(std::string::npos,
            report.find("chipsim: verdict ok tarnstep=- completed=1 match=1 bytes=20000 errors=0\n"))
      << report;
  for (int i = 0; i < 100 && ReadFileBytes(marks).empty(); ++i) usleep(10000);  // it runs detached
  EXPECT_EQ("half\n", ReadFileBytes(marks));
}

TEST(ChipsimByHand, SigtermEndsTheWaitWithTheReportAndTheVerdict) {
  TempDir dir;
  const std::string out = dir.File("chipsim.out");
  ChipsimByHand chip(out, {"--uart", "--start-marker", "9600"});
  ASSERT_GT(chip.pid(), 0);
  ASSERT_FALSE(WaitingPath(out).empty()) << ReadFileBytes(out);
  ASSERT_EQ(0, kill(chip.pid(), SIGTERM));
  EXPECT_EQ(1, chip.Wait(10000));
  const std::string report = ReadFileBytes(out);
  EXPECT_NE(std::string::npos, report.find("chipsim: download not completed")) << report;
  const std::string verdict = "chipsim: verdict failed tarnstep=- completed=0 match=- bytes=0 errors=1\n";
  EXPECT_EQ(report.size() - verdict.size(), report.rfind(verdict)) << report;
}

TEST(ChipsimByHand, StaleInputIsOnTheLineBeforeTheLoaderOpensIt) {
  TempDir dir;
  const std::string out = dir.File("chipsim.out");
  ChipsimByHand chip(out, {"--stale-input", "A5a51000"});
  ASSERT_GT(chip.pid(), 0);
  const std::string port = WaitingPath(out);
  ASSERT_FALSE(port.empty()) << ReadFileBytes(out);
  // Raw without a flush, at a rate the chip does not talk at: only the stale bytes come.
  const int loader = open(port.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(loader, 0);
  ASSERT_TRUE(SetSpeed(loader, B9600));
  std::vector<std::uint8_t> got;
  pollfd entry{loader, POLLIN, 0};
  while (poll(&entry, 1, 300) > 0) {
    std::uint8_t chunk[16];
    const ssize_t n = read(loader, chunk, sizeof chunk);
    if (n <= 0) break;
    got.insert(got.end(), chunk, chunk + n);
  }
  close(loader);
  EXPECT_EQ((std::vector<std::uint8_t>{0xA5, 0xA5, 0x10, 0x00}), got);
  ASSERT_EQ(0, kill(chip.pid(), SIGTERM));
  EXPECT_EQ(1, chip.Wait(10000));

  for (const char* bad : {"", "a5a", "a5g0"}) {
    SCOPED_TRACE(bad);
    const ProgramResult result = RunProgram({CHIPSIM_BIN, "--stale-input", bad});
    EXPECT_EQ(2, result.exitStatus);
    EXPECT_EQ("chipsim: --stale-input takes pairs of hex digits (try --help)\n", result.err);
  }
}

}  // namespace
