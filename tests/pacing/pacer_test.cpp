// The emulator's paced line: the pieces it hands the chip's bytes on in, the stats window's
// bookkeeping, and whole downloads with tarnstep, paced and not, with and without a USB adapter's
// latency timer, in which every byte that crossed the line is counted once. Nothing here asserts on speed: bench/tarnstep.sh measures that.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "chipsim/image.h"
#include "chipsim/pacer.h"
#include "chipsim/session.h"
#include "support/child_process.h"
#include "support/generated_image.h"

namespace {

#ifdef PACING_UNDER_QEMU
constexpr bool kUnderQemu = true;
#else
constexpr bool kUnderQemu = false;
#endif

using chipsim::Pacer;
using chipsim::Protocol;
using chipsim::TransferStats;

TEST(Pacer, WritesGoOutInFifoSizedPiecesOnlyWhenPaced) {
  struct Case {
    const char* name;
    bool pace;
    std::int32_t rate;
    std::size_t count;
    std::vector<std::size_t> pieces;
  };
  const Case cases[] = {
      {"paced, longer than a FIFO", true, 3000000, 40, {16, 16, 8}},
      {"paced, a length request", true, 3000000, 5, {5}},
      {"paced, exactly a FIFO", true, 3000000, 16, {16}},
      {"paced, one byte at 115200", true, 115200, 1, {1}},
      {"not paced", false, 3000000, 40, {40}},
      {"paced but the rate is unknown", true, 0, 40, {40}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pacer pacer(c.pace, 0);
    pacer.SetRate(c.rate);
    EXPECT_EQ(c.pace && c.rate > 0, pacer.pacing());
    std::vector<std::size_t> pieces;
    pacer.BeginWrite();
    for (std::size_t left = c.count; left > 0;) {
      const std::size_t piece = pacer.AwaitDue(left);
      ASSERT_GT(piece, 0u);
      ASSERT_LE(piece, left);
      pieces.push_back(piece);
      pacer.Sent(piece);
      left -= piece;
    }
    EXPECT_EQ(c.pieces, pieces);
  }
}

// Drives a pacer through a script: R a request of 5 bytes goes out, a an answer of 17 bytes comes
// in, I an image header arrived, X the line changed its rate, C the last request was answered.
TransferStats Play(const char* script) {
  Pacer pacer(false, 0);
  pacer.SetRate(115200);
  for (const char* step = script; *step != '\0'; ++step) {
    switch (*step) {
      case 'R':
        pacer.RequestGoingOut();
        pacer.BeginWrite();
        pacer.Sent(pacer.AwaitDue(5));
        break;
      case 'a': pacer.Received(17); break;
      case 'I': pacer.ImageStarted(); break;
      case 'X': pacer.RestartWindow(); break;
      case 'C': pacer.Completed(); break;
      default: ADD_FAILURE() << "unknown step " << *step;
    }
  }
  return pacer.stats();
}

TEST(Pacer, StatsCoverTheRequestsAfterTheFirstImageHeader) {
  struct Case {
    const char* script;
    bool valid;
    std::uint32_t requests;
    std::uint64_t toLoader;
    std::uint64_t toChip;
  };
  const Case cases[] = {
      {"RaIRaRaC", true, 2, 10, 34},        // synchronisation and the first header stay out
      {"RRaIRaRRaC", true, 3, 15, 34},      // a request repeated in the window counts
      {"RaIRaXRaIRaRaC", true, 2, 10, 34},  // a rate change starts the window again
      {"RaIRaXRaRaC", false, 0, 0, 0},      // ... and it takes another image header
      {"RaRaC", false, 0, 0, 0},            // no image header: no window
      {"RaIRaRa", false, 0, 0, 0},          // not completed
      {"RaIC", false, 0, 0, 0},             // no request after the header
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const TransferStats stats = Play(c.script);
    EXPECT_EQ(c.valid, stats.valid);
    if (!c.valid) continue;
    EXPECT_EQ(c.requests, stats.requests);
    EXPECT_EQ(c.toLoader, stats.chipToLoader);
    EXPECT_EQ(c.toChip, stats.loaderToChip);
    EXPECT_EQ(115200, stats.rate);
    EXPECT_FALSE(stats.paced);
    EXPECT_GE(stats.elapsedNs, 0);
    EXPECT_EQ(-1, stats.loaderCpuNs);  // no loader process named
  }
}

TEST(Pacer, ReadsTheCpuTimeOfALiveProcessOnly) {
  EXPECT_GE(chipsim::ProcessCpuNs(getpid()), 0);
  EXPECT_EQ(-1, chipsim::ProcessCpuNs(0));
  // A pid above the kernel's limit (4194304 at most) names no process.
  EXPECT_EQ(-1, chipsim::ProcessCpuNs(0x7FFFFFF0));
}

bool Exited(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0;
}

TEST(PacedDownload, EveryByteArrivesAndIsCountedOnce) {
  struct Case {
    Protocol protocol;
    bool pace;
    std::int32_t secondRate;  // 0: no switch
    int adapterLatencyMs;     // 0: no adapter
  };
  const Case cases[] = {
      {Protocol::kLengthRequest, false, 0, 0},       {Protocol::kOffsetRequest, false, 0, 0},
      {Protocol::kLengthRequest, true, 0, 0},        {Protocol::kOffsetRequest, true, 0, 0},
      {Protocol::kLengthRequest, true, 3000000, 0},  {Protocol::kOffsetRequest, true, 3000000, 0},
      {Protocol::kLengthRequest, true, 3000000, 16}, {Protocol::kOffsetRequest, false, 0, 1},
  };
  TempDir dir;
  const std::string file = dir.File("image.bin");
  std::vector<std::uint8_t> image;
  ASSERT_TRUE(WriteGeneratedImage(file, 8192, 11, &image));

  for (const Case& c : cases) {
    const bool length = c.protocol == Protocol::kLengthRequest;
    SCOPED_TRACE(std::string(length ? "length" : "offset") + (c.pace ? " paced" : " unpaced") + " to " +
                 std::to_string(c.secondRate) + ", adapter latency " + std::to_string(c.adapterLatencyMs));
    chipsim::Options options;
    options.protocol = c.protocol;
    options.secondRate = c.secondRate;
    options.verifyLineSpeed = !(kUnderQemu && c.secondRate > 460800);
    options.pace = c.pace;
    options.adapterLatencyMs = c.adapterLatencyMs;
    // No request is repeated once the image has begun, so the byte counts below are exact.
    options.retryMs = 1000;
    chipsim::Session chip(options);
    const std::string port = chip.Open();
    ASSERT_FALSE(port.empty()) << chip.error();
    std::vector<std::string> command = {TARNSTEP_BIN, port, "115200", "0", file};
    if (c.secondRate != 0) command.push_back(std::to_string(c.secondRate));
    ChildProcess child;
    ASSERT_TRUE(child.Start(command));
    const pid_t pid = child.pid();
    chip.SetLoaderPid(pid);
    const chipsim::Report report = chip.Run(chipsim::MonotonicMs() + 60000, [pid] { return Exited(pid); });
    const ProgramResult result = child.Wait(30000);
    EXPECT_EQ(0, result.exitStatus) << result.out << result.err;

    EXPECT_TRUE(report.completed);
    EXPECT_TRUE(report.errors.empty()) << report.errors.front();
    EXPECT_TRUE(image == report.assembled) << "the chip received other bytes than the image holds";

    const TransferStats& stats = report.stats;
    ASSERT_TRUE(stats.valid);
    EXPECT_EQ(c.pace, stats.paced);
    EXPECT_EQ(c.secondRate != 0 ? c.secondRate : 115200, stats.rate);
    EXPECT_GT(stats.requests, 2u);
    // Whole request frames, and for each request its reply code (1 byte, or 2 with a CRC-8) and
    // the bytes it asked for: the image after its first header, which opened the window.
    const std::uint64_t frame = length ? 5 : 10;
    const std::uint64_t code = length ? 1 : 2;
    EXPECT_EQ(frame * stats.requests, stats.chipToLoader);
    EXPECT_EQ(image.size() - chipsim::kHeaderSize + code * stats.requests, stats.loaderToChip);
    EXPECT_GE(stats.loaderCpuNs, 0);
  }
}

}  // namespace
