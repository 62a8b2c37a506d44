// The wire trace of faulted downloads: each trace names the fault with the request's offset and
// count, in time order, and ends with the run's result and exit status, or with the signal.
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>

#include "e2e_fixture.h"

namespace {

using namespace e2e;

struct TraceLine {
  double ms = 0;
  char direction = 0;
  std::string text;
};

struct Trace {
  std::string first;  // "# tarnstep trace 2: ..."
  std::vector<TraceLine> lines;

  // Index of the first line at or after `from` whose text matches `pattern`, or -1.
  int Find(const std::string& pattern, int from = 0, std::smatch* match = nullptr) const {
    const std::regex re(pattern);
    for (int i = from; i < static_cast<int>(lines.size()); ++i) {
      std::smatch local;
      if (std::regex_search(lines[i].text, match != nullptr ? *match : local, re)) return i;
    }
    return -1;
  }
  // The text of the line at `i`, or "" past the end.
  std::string At(int i) const { return i >= 0 && i < static_cast<int>(lines.size()) ? lines[i].text : ""; }
};

Trace ReadTrace(const std::string& path) {
  Trace trace;
  std::ifstream in(path);
  std::getline(in, trace.first);
  const std::regex form(R"(^ *([0-9]+\.[0-9]{3}) ([<>=]) (.*)$)");
  for (std::string text; std::getline(in, text);) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(text, m, form)) << "not a trace line: " << text;
    if (m.empty()) continue;
    trace.lines.push_back({std::stod(m[1]), m[2].str()[0], m[3]});
  }
  return trace;
}

// Every trace: its first line names the command, its times never go back.
void ExpectWellFormed(const Trace& trace, const std::string& port) {
  EXPECT_EQ(0u, trace.first.find("# tarnstep trace 2: ")) << trace.first;
  EXPECT_NE(std::string::npos, trace.first.find(port));
  ASSERT_FALSE(trace.lines.empty());
  for (std::size_t i = 1; i < trace.lines.size(); ++i) {
    ASSERT_LE(trace.lines[i - 1].ms, trace.lines[i].ms) << "line " << i + 2 << " goes back in time";
  }
  EXPECT_EQ(0, trace.Find("^open " + port + ": rate 115200 asked")) << "the port's opening comes first";
}

// A run ends with its result (after a complete download, the CTS watch follows), then the
// process's exit status.
void ExpectEndsWithResult(const Trace& trace, int status) {
  ASSERT_GE(trace.lines.size(), 2u);
  const int result = trace.Find("^result [0-9]+$");
  ASSERT_GE(result, 0) << "no result";
  EXPECT_EQ("result " + std::to_string(status), trace.At(result));
  const int tail = static_cast<int>(trace.lines.size()) - 1 - result;
  EXPECT_EQ(status == 0 ? 3 : 1, tail) << "the lines after the result";
  if (status == 0) {
    EXPECT_EQ(0u, trace.At(result + 1).find("CTS watch: a pause of 500 ms"));
    EXPECT_EQ(0u, trace.At(result + 2).find("CTS watch: not asserted in "));
  }
  EXPECT_EQ("exit status " + std::to_string(status), trace.lines.back().text);
}

class TraceE2e : public TarnstepE2e {
 protected:
  std::string TracePath() const { return dir_.File("trace.txt"); }

  DownloadRun TracedDownload(const chipsim::Options& options, const std::vector<std::string>& args) {
    setenv("TARNSTEP_TRACE", TracePath().c_str(), 1);
    DownloadRun run = Download(options, args);
    unsetenv("TARNSTEP_TRACE");
    return run;
  }

  static constexpr std::uint16_t kMaxRequest = 1000;

  static chipsim::Options Faulted(Protocol protocol, const char* faults) {
    chipsim::Options options = ChipOptions(protocol);
    options.maxRequest = kMaxRequest;
    options.imageSize = 20000;
    std::string error;
    EXPECT_TRUE(chipsim::ParseFaults(faults, &options.faults, &error)) << error;
    return options;
  }

  // The chip offset at which the chip asked for the header of image block `index`.
  static std::uint64_t ChipOffsetOfBlock(const chipsim::Report& report, int index) {
    int seen = 0;
    for (const chipsim::BlockRecord& block : report.blocks) {
      if (block.fromLoader) continue;
      if (seen++ == index) return block.chipOffset;
    }
    ADD_FAILURE() << "no image block " << index;
    return 0;
  }
};


// The offset request that carried an offset-protocol fault: at the start of the fault block's
// payload, for the first piece of it.
struct Request {
  std::uint64_t offset;
  std::uint32_t count;
};

TEST_F(TraceE2e, FaultedDownloadsAreTracedInTheLoadersTerms) {
  struct Case {
    const char* name;
    Protocol protocol;
    const char* faults;
    const char* second;  // the second rate, or null
    int status;
    // Checks the fault's lines; `payload` is the request at the start of the fault's block.
    std::function<void(const Trace&, const DownloadRun&, Request payload)> check;
  };
  const Case cases[] = {
      {"a request with a bad CRC-8", Protocol::kOffsetRequest, "bad-crc8", nullptr, 0,
       [](const Trace& trace, const DownloadRun&, Request payload) {
         const std::string request = "count " + std::to_string(payload.count) + ", offset " + std::to_string(payload.offset);
         const int bad = trace.Find("^offset request a7( [0-9a-f]{2}){9}: " + request + ", error 0000, crc8 .. received, .. computed: bad$");
         ASSERT_GE(bad, 0) << "no bad CRC-8 named for " << request;
         EXPECT_EQ("reply CRC error", trace.At(bad + 1));
         EXPECT_EQ("tx 1: 7c", trace.At(bad + 2));
         EXPECT_EQ("tx 1: 80", trace.At(bad + 3));
         EXPECT_GT(trace.Find("^offset request .*: " + request + ", error 0000, .*: ok$", bad), bad)
             << "the request asked again is not traced";
       }},
      {"a range the chip asks to be refused", Protocol::kOffsetRequest, "error-resend", nullptr, 0,
       [](const Trace& trace, const DownloadRun&, Request payload) {
         const std::string offset = std::to_string(payload.offset);
         const int flagged = trace.Find("^offset request .*: count " + std::to_string(payload.count) + ", offset " + offset +
                                        ", error 0004, .*: ok$");
         ASSERT_GE(flagged, 0);
         EXPECT_EQ(0u, trace.At(flagged + 1).find("input flushed: ")) << trace.At(flagged + 1);
         EXPECT_EQ("reply NAK for offset " + offset, trace.At(flagged + 2));
         EXPECT_EQ("tx 1: 7b", trace.At(flagged + 3));
         EXPECT_EQ(0u, trace.At(flagged + 4).find("tx 4: ")) << trace.At(flagged + 4);
       }},
      {"queued length requests found by resynchronising", Protocol::kLengthRequest, "queued-3", nullptr, 0,
       [this](const Trace& trace, const DownloadRun& run, Request) {
         std::vector<chipsim::ImageBlock> blocks;
         ASSERT_TRUE(chipsim::ParseImage(image_, &blocks));
         ASSERT_EQ(1u, run.chip.faults.size());
         const chipsim::ImageBlock& faulted = blocks.at(static_cast<std::size_t>(run.chip.faults[0].block));
         const int resync = trace.Find("^ACK: length request for [0-9]+ bytes \\(found by resynchronising\\)$");
         ASSERT_GE(resync, 0);
         // It is read while the faulted block is served: the last block named before it.
         int named = -1;
         for (int i = trace.Find("^block at image offset ", 0); i >= 0 && i < resync; i = trace.Find("^block at image offset ", i + 1)) {
           named = i;
         }
         EXPECT_EQ(0u, trace.At(named).find("block at image offset " + std::to_string(faulted.offset) + ":"))
             << trace.At(named);
         EXPECT_GE(trace.Find("^payload: block \\+16, " + std::to_string(faulted.payloadLength) + " bytes$", named), named);
       }},
      {"a lost port", Protocol::kLengthRequest, "unplug", nullptr, 7,
       [](const Trace& trace, const DownloadRun&, Request) {
         const int lost = trace.Find("^port lost: Input/output error; the run ends with 7$");
         ASSERT_GE(lost, 0);
         std::smatch m;
         int last = -1;
         for (int i = trace.Find("^block at image offset ([0-9]+):", 0, &m); i >= 0 && i < lost;
              i = trace.Find("^block at image offset ([0-9]+):", i + 1, &m)) {
           last = std::stoi(m[1]);
         }
         // Half the image had arrived when the chip's end closed.
         EXPECT_GE(last, 10000 - 4200);
         EXPECT_LT(last, 20000);
       }},
      // Silent at the second rate: 20000 ms, the fallback, and the switch again.
      {"a switch that falls back", Protocol::kLengthRequest, "switch-silent", "3000000", 0,
       [](const Trace& trace, const DownloadRun& run, Request) {
         const int reopen = trace.Find("^reopen " + run.port + ": rate 3000000 asked, .*; flow control on;");
         ASSERT_GE(reopen, 0);
         const int silent = trace.Find("^no header byte within 20000 ms", reopen);
         ASSERT_GT(silent, reopen);
         EXPECT_EQ("switch: no answer at 3000000: falling back to 115200", trace.At(silent + 1));
         const int back = trace.Find("^reopen " + run.port + ": rate 115200 asked, .*; flow control off;", silent);
         EXPECT_GT(back, silent);
         const double waited = trace.lines[static_cast<std::size_t>(silent)].ms - trace.lines[static_cast<std::size_t>(reopen)].ms;
         EXPECT_GE(waited, 20000.0);
         EXPECT_LT(waited, 23000.0);
         EXPECT_GT(trace.Find("^switch done: the chip answered at 3000000, on the second try after the fallback$", back), back);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = WriteImage(20000, 5);
    chipsim::Options options = Faulted(c.protocol, c.faults);
    std::vector<std::string> args = {"115200", "0", file};
    if (c.second != nullptr) {
      options.secondRate = std::stoi(c.second);
      options.verifyLineSpeed = !(kUnderQemu && options.secondRate > 460800);
      args.push_back(c.second);
    }
    const DownloadRun run = TracedDownload(options, args);
    EXPECT_EQ(c.status, run.program.exitStatus) << run.program.err;
    const Trace trace = ReadTrace(TracePath());
    ExpectWellFormed(trace, run.port);
    ExpectEndsWithResult(trace, c.status);
    ASSERT_EQ(1u, run.chip.faults.size()) << "the fault found no place to apply";
    Request payload{0, 0};
    if (c.protocol == Protocol::kOffsetRequest) {
      std::vector<chipsim::ImageBlock> blocks;
      ASSERT_TRUE(chipsim::ParseImage(image_, &blocks));
      const int block = run.chip.faults[0].block;
      payload.offset = ChipOffsetOfBlock(run.chip, block) + chipsim::kHeaderSize;
      payload.count = std::min<std::uint32_t>(kMaxRequest, blocks.at(static_cast<std::size_t>(block)).payloadLength);
    }
    c.check(trace, run, payload);
  }
}

// Stopped by a signal in the middle of the transfer: the trace holds everything up to the
// signal, which is its last line.
TEST_F(TraceE2e, SignalEndsTheTrace) {
  const std::string file = WriteImage(kImageSize, 8);
  chipsim::Options options = ChipOptions(Protocol::kOffsetRequest);
  options.imageSize = kImageSize;
  pid_t pid = -1;
  options.atHalfImage = [&](std::size_t) { kill(pid, SIGTERM); };
  chipsim::Session chip(options);
  const std::string port = chip.Open();
  ASSERT_FALSE(port.empty()) << chip.error();
  setenv("TARNSTEP_TRACE", TracePath().c_str(), 1);
  ChildProcess child;
  ASSERT_TRUE(child.Start({TARNSTEP_BIN, port, "115200", "0", file}));
  unsetenv("TARNSTEP_TRACE");
  pid = child.pid();
  chip.Run(chipsim::MonotonicMs() + 60000, [&] { return Exited(pid); });
  const ProgramResult result = child.Wait(30000);
  ASSERT_EQ(SIGTERM, result.termSignal);

  const Trace trace = ReadTrace(TracePath());
  ExpectWellFormed(trace, port);
  EXPECT_EQ("ended by signal 15 (SIGTERM)", trace.lines.back().text);
  EXPECT_GE(trace.Find("^range: chip offset [0-9]+ is image offset "), 0) << "no data before the signal";
}

// A trace that cannot be written is said once; the download runs as it would without one.
TEST_F(TraceE2e, UnwritableTraceLeavesTheRunAsItIs) {
  const std::string file = WriteImage(8192, 4);
  const DownloadRun plain = Download(ChipOptions(Protocol::kLengthRequest), {"115200", "0", file});
  const std::string path = dir_.File("no-such-directory/trace.txt");
  setenv("TARNSTEP_TRACE", path.c_str(), 1);
  const DownloadRun run = Download(ChipOptions(Protocol::kLengthRequest), {"115200", "0", file});
  unsetenv("TARNSTEP_TRACE");

  EXPECT_EQ("Trace file " + path + " cannot be written: No such file or directory; the download runs without a trace\n",
            run.program.err);
  EXPECT_EQ(plain.program.exitStatus, run.program.exitStatus);
  EXPECT_EQ(0, run.program.exitStatus);
  // The same output but for the port's name and the elapsed time.
  const std::regex varying("/dev/pts/[0-9]+|time:[0-9]+");
  EXPECT_EQ(std::regex_replace(plain.program.out, varying, "_"), std::regex_replace(run.program.out, varying, "_"));
  ExpectImageReceived(run);
}

}  // namespace
