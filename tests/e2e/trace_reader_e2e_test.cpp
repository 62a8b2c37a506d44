// A trace written into a pipe (a FIFO, `TARNSTEP_TRACE=>(gzip > t.gz)`) or a device that refuses
// it: the reader is not there, goes away or the device is full; or a path that names the run's
// own image file or port. The download runs as it would untraced, the failure is said once on
// standard error, and a signal still ends the run as itself.
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <thread>

#include "e2e_fixture.h"

namespace {

using namespace e2e;

// Reads the FIFO's read end until `until` has come, then closes it: the reader has gone.
class LeavingReader {
 public:
  LeavingReader(int fd, std::string until) : fd_(fd), until_(std::move(until)) {
    thread_ = std::thread([this] { Read(); });
  }
  ~LeavingReader() {
    stop_ = true;
    thread_.join();
  }
  LeavingReader(const LeavingReader&) = delete;
  LeavingReader& operator=(const LeavingReader&) = delete;

  // Whether `until` was read and the read end closed.
  bool Gone() const { return gone_; }

 private:
  void Read() {
    std::string seen;
    pollfd entry{fd_, POLLIN, 0};
    while (!stop_ && seen.find(until_) == std::string::npos) {
      if (poll(&entry, 1, 50) <= 0) continue;
      char chunk[4096];
      const ssize_t got = read(fd_, chunk, sizeof chunk);
      if (got > 0) seen.append(chunk, static_cast<std::size_t>(got));
    }
    close(fd_);
    gone_ = seen.find(until_) != std::string::npos;
  }

  int fd_;
  std::string until_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> gone_{false};
  std::thread thread_;
};

// The FIFO's read end, opened before tarnstep starts so that its open finds a reader.
int OpenReadEnd(const std::string& fifo) { return open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); }

std::string TraceGivenUp(const std::string& path, const char* reason) {
  return "Trace file " + path + " cannot be written: " + reason + "; the download runs without a trace\n";
}

class TraceReaderE2e : public TarnstepE2e {};

TEST_F(TraceReaderE2e, ATraceThatCannotBeWrittenLeavesTheDownloadWhole) {
  const std::string fifo = dir_.File("trace.fifo");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  const std::string file = WriteImage(20000, 9);
  const std::string image = dir_.File("image-link.bin");  // another name for the image file
  ASSERT_EQ(0, symlink(file.c_str(), image.c_str()));
  enum class Reader { kNone, kLeaves, kReadsNothing };
  struct Case {
    const char* name;
    std::string path;  // empty: the port
    Reader reader;     // kLeaves: after the first line
    const char* reason;
  };
  const Case cases[] = {
      // Its open would wait for a reader without end, before the port is even opened.
      {"a FIFO with no reader", fifo, Reader::kNone, "No such device or address"},
      // Its next write would raise SIGPIPE, and the run would die of it.
      {"a FIFO whose reader leaves", fifo, Reader::kLeaves, "Broken pipe"},
      // Once the pipe is full, the next write would wait for it without end.
      {"a FIFO whose reader reads nothing", fifo, Reader::kReadsNothing, "its reader took nothing for 1000 ms"},
      // Opened, then not one line written: said, so a trace cut short is not taken as whole.
      {"a full device", "/dev/full", Reader::kNone, "No space left on device"},
      // Truncated, the firmware would be lost and the trace sent in its place.
      {"the image file", image, Reader::kNone, "it is the image file"},
      // The chip would receive the trace.
      {"the serial port", "", Reader::kNone, "it is the serial port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    chipsim::Session chip(ChipOptions(Protocol::kLengthRequest));
    const std::string port = chip.Open();
    ASSERT_FALSE(port.empty()) << chip.error();
    const std::string path = c.path.empty() ? port : c.path;
    std::unique_ptr<LeavingReader> reader;
    int idleEnd = -1;
    if (c.reader == Reader::kLeaves) {
      const int readEnd = OpenReadEnd(path);
      ASSERT_GE(readEnd, 0);
      reader = std::make_unique<LeavingReader>(readEnd, "\n");
    } else if (c.reader == Reader::kReadsNothing) {
      idleEnd = OpenReadEnd(path);
      ASSERT_GE(idleEnd, 0);
      ASSERT_GT(fcntl(idleEnd, F_SETPIPE_SZ, 4096), 0);  // a page: filled by this download's trace
    }
    setenv("TARNSTEP_TRACE", path.c_str(), 1);
    ChildProcess child;
    ASSERT_TRUE(child.Start({TARNSTEP_BIN, port, "115200", "0", file}));
    unsetenv("TARNSTEP_TRACE");
    const pid_t pid = child.pid();
    DownloadRun run;
    run.port = port;
    run.chip = chip.Run(chipsim::MonotonicMs() + 20000, [pid] { return Exited(pid); });
    run.program = child.Wait(5000);
    reader.reset();
    if (idleEnd >= 0) close(idleEnd);

    EXPECT_FALSE(run.program.timedOut) << "tarnstep never ended";
    EXPECT_EQ(0, run.program.termSignal);
    EXPECT_EQ(0, run.program.exitStatus) << run.program.err;
    EXPECT_EQ(TraceGivenUp(path, c.reason), run.program.err);
    ExpectImageReceived(run);
  }
}

// A signal while the loader waits for the chip, after the trace's reader has gone: the run dies
// of that signal, not of the SIGPIPE its last trace line would raise.
TEST_F(TraceReaderE2e, ASignalEndsTheRunAsItselfAfterTheReaderLeft) {
  const std::string fifo = dir_.File("trace.fifo");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  const std::string file = WriteImage(20000, 9);
  // A board that never answers: the loader waits for it without limit and traces nothing more.
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(0, grantpt(master));
  ASSERT_EQ(0, unlockpt(master));
  const std::string port = ptsname(master);

  const int readEnd = OpenReadEnd(fifo);
  ASSERT_GE(readEnd, 0);
  auto reader = std::make_unique<LeavingReader>(readEnd, "without limit\n");
  setenv("TARNSTEP_TRACE", fifo.c_str(), 1);
  ChildProcess child;
  ASSERT_TRUE(child.Start({TARNSTEP_BIN, port, "115200", "0", file}));
  unsetenv("TARNSTEP_TRACE");
  for (int waited = 0; waited < 10000 && !reader->Gone(); waited += 10) usleep(10000);
  const bool gone = reader->Gone();
  reader.reset();
  kill(child.pid(), SIGTERM);
  const ProgramResult result = child.Wait(5000);
  close(master);

  ASSERT_TRUE(gone) << "the trace never said the loader waits for the chip";
  EXPECT_EQ(SIGTERM, result.termSignal);
}

}  // namespace
