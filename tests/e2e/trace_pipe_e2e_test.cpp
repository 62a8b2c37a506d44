// The loader's trace written into a pipe (a FIFO, `TARNSTEP_TRACE=>(gzip > t.gz)`) or a device
// that refuses it: the reader is not there, goes away, reads slowly or not at all, or the device
// is full. The download runs as it would untraced, a trace that is not written whole is said once
// on standard error, and a signal still ends the run as itself.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>

#include "e2e_fixture.h"

namespace {

using namespace e2e;

// Reads the FIFO's read end, at most `chunk` bytes every `pauseMs`, until `until` has come (then
// closes it: the reader has gone) or the writer's end is closed.
class Reader {
 public:
  Reader(int fd, std::string until, std::size_t chunk = 4096, int pauseMs = 0)
      : fd_(fd), until_(std::move(until)), chunk_(chunk), pauseMs_(pauseMs) {
    thread_ = std::thread([this] { Read(); });
  }
  ~Reader() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Whether `until` was read and the read end closed.
  bool Gone() const { return gone_; }
  // What was read; once the writer's end is closed and all read.
  std::string Wait() {
    if (thread_.joinable()) thread_.join();
    return seen_;
  }

 private:
  void Read() {
    pollfd entry{fd_, POLLIN, 0};
    while (!stop_ && (until_.empty() || seen_.find(until_) == std::string::npos)) {
      if (poll(&entry, 1, 50) <= 0) continue;
      std::string chunk(chunk_, '\0');
      const ssize_t got = read(fd_, chunk.data(), chunk.size());
      if (got == 0) break;  // the writer's end is closed
      if (got > 0) seen_.append(chunk.data(), static_cast<std::size_t>(got));
      for (int slept = 0; slept < pauseMs_ && !stop_; slept += 10) usleep(10000);
    }
    close(fd_);
    gone_ = !until_.empty() && seen_.find(until_) != std::string::npos;
  }

  int fd_;
  std::string until_;
  std::size_t chunk_;
  int pauseMs_;
  std::string seen_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> gone_{false};
  std::thread thread_;
};

// The FIFO's read end, opened before tarnstep starts so that its open finds a reader.
int OpenReadEnd(const std::string& fifo) { return open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); }

std::string TraceGivenUp(const std::string& path, const char* reason) {
  return "Trace file " + path + " cannot be written: " + reason + "; the download runs without a trace\n";
}

// "Trace file PATH is cut short: its last N events could not be written within 1000 ms".
void ExpectCutShort(const std::string& path, const std::string& err) {
  EXPECT_TRUE(std::regex_match(err, std::regex("Trace file " + path +
                                               " is cut short: its last [1-9][0-9]* events could not be written "
                                               "within 1000 ms\n")))
      << err;
}

class TracePipeE2e : public TarnstepE2e {
 protected:
  // A download of `file` traced into `path`, with the chip in `protocol`.
  DownloadRun Run(const std::string& path, const std::string& file, Protocol protocol = Protocol::kLengthRequest) {
    chipsim::Session chip(ChipOptions(protocol));
    DownloadRun run;
    run.port = chip.Open();
    EXPECT_FALSE(run.port.empty()) << chip.error();
    if (!path.empty()) setenv("TARNSTEP_TRACE", path.c_str(), 1);
    ChildProcess child;
    EXPECT_TRUE(child.Start({TARNSTEP_BIN, run.port, "115200", "0", file}));
    unsetenv("TARNSTEP_TRACE");
    const pid_t pid = child.pid();
    run.chip = chip.Run(chipsim::MonotonicMs() + 60000, [pid] { return Exited(pid); });
    run.program = child.Wait(30000);
    return run;
  }

  std::string MakeFifo() {
    const std::string fifo = dir_.File("trace.fifo");
    EXPECT_EQ(0, mkfifo(fifo.c_str(), 0600));
    return fifo;
  }
};

TEST_F(TracePipeE2e, ATraceThatCannotBeWrittenLeavesTheDownloadWhole) {
  const std::string fifo = MakeFifo();
  const std::string file = WriteImage(20000, 9);
  struct Case {
    const char* name;
    std::string path;
    bool reader;  // one that leaves after the first line
    const char* reason;
  };
  const Case cases[] = {
      // Its open would wait for a reader without end, before the port is even opened.
      {"a FIFO with no reader", fifo, false, "No such device or address"},
      // Its next write would raise SIGPIPE, and the run would die of it.
      {"a FIFO whose reader leaves", fifo, true, "Broken pipe"},
      // Opened, then not one line written: said, so a trace cut short is not taken as whole.
      {"a full device", "/dev/full", false, "No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Reader> reader;
    if (c.reader) {
      const int readEnd = OpenReadEnd(c.path);
      ASSERT_GE(readEnd, 0);
      reader = std::make_unique<Reader>(readEnd, "\n");
    }
    const DownloadRun run = Run(c.path, file);
    reader.reset();
    EXPECT_FALSE(run.program.timedOut) << "tarnstep never ended";
    EXPECT_EQ(0, run.program.termSignal);
    EXPECT_EQ(0, run.program.exitStatus) << run.program.err;
    EXPECT_EQ(TraceGivenUp(c.path, c.reason), run.program.err);
    ExpectImageReceived(run);
  }
}

// A reader that takes nothing: the trace waits in memory while the download runs, the download
// is whole, and on the way out the trace is said to be cut short.
TEST_F(TracePipeE2e, AReaderThatTakesNothingLeavesTheDownloadWhole) {
  const std::string fifo = MakeFifo();
  const std::string file = WriteImage(20000, 9);
  const int idleEnd = OpenReadEnd(fifo);
  ASSERT_GE(idleEnd, 0);
  ASSERT_GT(fcntl(idleEnd, F_SETPIPE_SZ, 4096), 0);  // a page: filled by this download's trace
  const DownloadRun run = Run(fifo, file);
  close(idleEnd);

  EXPECT_EQ(0, run.program.exitStatus) << run.program.err;
  ExpectCutShort(fifo, run.program.err);
  ExpectImageReceived(run);
}

// What a reader that takes nothing costs: at most 1000 ms on the way out. A board that never
// answers, under a port name of some 2 KiB (the kernel's "/dev/./././pts/N"), so that the trace's
// first line and the port's opening alone fill the pipe; a signal ends the run, timed with a
// wide margin.
TEST_F(TracePipeE2e, AReaderThatTakesNothingCostsTheRunAtMostASecond) {
  const std::string fifo = MakeFifo();
  const std::string file = WriteImage(4096, 9);
  const int master = OpenMaster();
  ASSERT_GE(master, 0);
  const std::string pts = ptsname(master);
  ASSERT_EQ(0u, pts.rfind("/dev/", 0)) << pts;
  std::string port = "/dev/";
  while (port.size() < 2100) port += "./";
  port += pts.substr(5);
  const int idleEnd = OpenReadEnd(fifo);
  ASSERT_GE(idleEnd, 0);
  ASSERT_GT(fcntl(idleEnd, F_SETPIPE_SZ, 4096), 0);
  setenv("TARNSTEP_TRACE", fifo.c_str(), 1);
  ChildProcess child;
  const bool started = child.Start({TARNSTEP_BIN, port, "115200", "0", file});
  unsetenv("TARNSTEP_TRACE");
  ASSERT_TRUE(started);
  usleep(300000);  // the loader waits for the chip by now, its trace stuck in the full pipe
  const auto start = std::chrono::steady_clock::now();
  kill(child.pid(), SIGTERM);
  const ProgramResult result = child.Wait(10000);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  close(idleEnd);
  close(master);

  EXPECT_EQ(SIGTERM, result.termSignal);
  EXPECT_NE(std::string::npos, result.err.find("Trace file " + fifo + " is cut short: ")) << result.err;
  EXPECT_LT(ms, 5000) << "the trace held the run up for " << ms << " ms";
}

// A reader that takes 4 KiB a second: the download is whole, and what the reader got is the
// trace's beginning, line after line.
TEST_F(TracePipeE2e, ASlowReaderGetsTheTracesBeginning) {
  const std::string fifo = MakeFifo();
  const std::string file = WriteImage(kImageSize, 9);
  const int readEnd = OpenReadEnd(fifo);
  ASSERT_GE(readEnd, 0);
  ASSERT_GT(fcntl(readEnd, F_SETPIPE_SZ, 4096), 0);
  Reader reader(readEnd, "", 4096, 1000);
  const DownloadRun run = Run(fifo, file, Protocol::kOffsetRequest);
  const std::string text = reader.Wait();

  EXPECT_EQ(0, run.program.exitStatus) << run.program.err;
  ExpectCutShort(fifo, run.program.err);
  ExpectImageReceived(run);
  ASSERT_EQ(0u, text.find("# tarnstep trace ")) << text.substr(0, 100);
  const std::size_t lastBreak = text.rfind('\n');
  std::istringstream lines(text.substr(text.find('\n') + 1, lastBreak - text.find('\n')));
  int events = 0;
  for (std::string line; std::getline(lines, line); ++events) {
    ASSERT_TRUE(std::regex_match(line, std::regex(" *[0-9]+\\.[0-9]{3} [<>=] .+"))) << "line " << events + 2 << ": " << line;
    EXPECT_EQ(std::string::npos, line.find("= exit status")) << "the trace's end came through";
  }
  EXPECT_GT(events, 0);
}

// A signal while the loader waits for the chip, after the trace's reader has gone: the run dies
// of that signal, not of the SIGPIPE its last trace line would raise.
TEST_F(TracePipeE2e, ASignalEndsTheRunAsItselfAfterTheReaderLeft) {
  const std::string fifo = MakeFifo();
  const std::string file = WriteImage(20000, 9);
  // A board that never answers: the loader waits for it without limit and traces nothing more.
  const int master = OpenMaster();
  ASSERT_GE(master, 0);
  const std::string port = ptsname(master);

  const int readEnd = OpenReadEnd(fifo);
  ASSERT_GE(readEnd, 0);
  auto reader = std::make_unique<Reader>(readEnd, "without limit\n");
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
