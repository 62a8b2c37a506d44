// A chip's boot loader on the master side of a pseudo-terminal, for trying and testing the loader
// without hardware. The loader opens the slave side as its serial port.
//
//   chipsim::Session chip(options);
//   std::string port = chip.Open();          // hand `port` to the loader
//   chipsim::Report report = chip.Run(chipsim::MonotonicMs() + 60000, [&] { return loaderGone(); });
//
// Like a real boot loader the chip repeats its request until the loader answers it, checks the
// CRC-32 of every block header, follows the loader's baud-rate switch, and ends the exchange by
// asking for 0 bytes after the image's last block (a block of payload length 0).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "chipsim/pacer.h"

namespace chipsim {

enum class Protocol { kLengthRequest, kOffsetRequest };

// Misbehaviour the chip can be asked for, each once per download at the first point where it
// applies (noise: before each of the first few requests). A fault that does not apply to the
// protocol or never finds its point is not applied; Report::faults lists those that were.
enum class Fault : unsigned {
  kHeaderAgain,       // length: after a block's header, ask for 17 (the header again)
  kPayloadAgain,      // length: after an even payload, ask for its length + 1 (the payload again)
  kDamagedRequest,    // length: a payload request whose count and complement disagree, then the real one
  kDamagedFirst,      // length: the first request damaged; answered with NAK
  kQueued2,           // length: a payload request with two header requests queued behind it
  kQueued3,           // length: ... with three header requests queued behind it
  kNoise,             // noise bytes (no header byte among them) before each of the first requests
  kFillerFrame,       // length: A5 A5 A5 A5 A5 before a payload request
  kAaFirst,           // length: the first request announced by 0xAA; ACK and nothing more
  kOddCount,          // length: a request for 0x31 bytes, which no rule serves
  kEvenCount,         // length: a request for 0x30 bytes, which no rule serves
  kBadCrc8,           // offset: a payload request with a wrong CRC-8; answered 7C 80
  kAnnounceSync,      // offset: chip announcement before the first request
  kAnnounceTransfer,  // offset: chip announcement after the first image header
  kRepeatOffset,      // offset: the first payload piece asked for twice
  kErrorResend,       // offset: a payload request with error word 0x04; NAK naming its offset
  kErrorRestart,      // offset: a request for 0 bytes with error word 0x80: ACK, image from the start
  kErrorRestartData,  // offset: a request for 16 bytes with error word 0x80: NAK, image from the start
  kSyncErrors,        // offset: seven requests with error word 0x04 in synchronisation
  kOutsideImage,      // offset: requests reaching before the image's start and past its end
  kSwitchReject,      // switch: length: the first request damaged (NAK); offset: the payload
                      // request with error word 0x04 (NAK)
  kSwitchAnnounce,    // switch, offset: chip announcement between the switch header and payload
  kSwitchPayload20,   // switch: ask for 20 bytes of the switch payload (length: then for 52)
  kDamagedEnd,        // the chip's last request (0 bytes) damaged first: length: skipped by the
                      // loader; offset: a wrong CRC-8, answered 7C 80
  kCount
};

// The fault's name on the command line, e.g. "queued-3"; what it does, for --help.
const char* FaultName(Fault fault);
const char* FaultHelp(Fault fault);
// Parses "NAME[,NAME...]" into a set of Options::faults bits; false (with `error`) on an unknown name.
bool ParseFaults(const std::string& text, std::uint64_t* faults, std::string* error);
constexpr std::uint64_t FaultBit(Fault fault) { return std::uint64_t{1} << static_cast<unsigned>(fault); }

struct Options {
  Protocol protocol = Protocol::kLengthRequest;
  // The chip talks only once the line is raw and at this output speed (0: any speed).
  std::int32_t firstRate = 115200;
  // The rate the loader's switch command must name (0: no switch expected; a switch to any of
  // the two rates is then accepted and reported).
  std::int32_t secondRate = 0;
  // Compare the slave's output speed with the rates. Off where the speed cannot be read back
  // (qemu-user does not translate speeds above 460800); the chip then waits for flow control
  // to come on and a settling time instead.
  bool verifyLineSpeed = true;
  // Repeat an unanswered request after this long. Longer than the loader takes to load its
  // image, so that repeats do not pile up behind an answer.
  int retryMs = 250;
  // Time allowed for the bytes announced by an ACK.
  int replyTimeoutMs = 2000;
  // Offset-request protocol: the largest byte count asked for at once, and how many times the
  // chip asks for the boot block at offset 0 before it goes on.
  std::uint16_t maxRequest = 4096;
  int syncRequests = 1;
  // Offset-request protocol: announce chip identifier and version before the first request.
  bool announce = false;
  std::uint16_t chipId = 0x1234;
  std::uint8_t chipVersion = 1;
  std::uint32_t seed = 1;
  // FaultBit()s of the faults to inject.
  std::uint64_t faults = 0;
  bool Has(Fault fault) const { return (faults & FaultBit(fault)) != 0; }
  // Move bytes no faster than a UART at the line's rate (10 bit times a byte): the first rate,
  // after a switch the rate it named. Off: as fast as the pseudo-terminal goes.
  bool pace = false;
  // The loader's process, whose CPU time Report::stats gives (0: none).
  int loaderPid = 0;
};

struct AppliedFault {
  Fault fault = Fault::kCount;
  // Index of the image block (in image order) at which it was applied, counted over the blocks
  // received since the last restart; -1 outside the image (synchronisation, switch).
  int block = -1;
};

struct BlockRecord {
  std::uint64_t chipOffset = 0;  // offset-request protocol: where the chip asked for the header
  std::uint32_t command = 0;
  std::uint32_t address = 0;
  std::uint16_t payloadLength = 0;
  bool fromLoader = false;       // the loader's own boot block or switch command, not image data
};

struct Report {
  bool lineReady = false;        // the loader opened the line raw at the first rate
  bool synced = false;           // offset-request protocol: the boot block arrived
  bool completed = false;        // the chip ended the exchange and the loader acknowledged it
  bool switchSeen = false;       // a switch command with a valid header arrived
  bool switchPayloadChecked = false;  // its 52 payload bytes arrived and passed every check
  // The payload was discarded on the pty by the loader's own reopening (it flushes output that
  // the kernel had not yet passed on); the switch was then taken from the line settings.
  bool switchPayloadFlushed = false;
  std::int32_t switchRate = 0;   // rate the switch command named
  bool secondLineOk = false;     // the loader reopened raw with flow control (at switchRate when verified)
  bool stopped = false;          // the caller's stop condition or the deadline ended the run
  std::vector<std::uint8_t> assembled;  // image bytes received, in order (headers and payloads)
  std::vector<BlockRecord> blocks;
  std::uint32_t requests = 0;    // request frames sent, repeats included
  std::uint32_t repeats = 0;
  std::vector<AppliedFault> faults;  // injected faults, in the order they were applied
  std::uint32_t restarts = 0;    // offset protocol: times the chip restarted the image
  std::vector<std::string> errors;  // faults of the loader's side as a chip sees them
  std::vector<std::string> notes;   // everything else worth knowing
  TransferStats stats;              // time, bytes and loader CPU of the download
};

// Monotonic milliseconds, the clock of Run's deadline.
std::uint64_t MonotonicMs();

class Session {
 public:
  explicit Session(const Options& options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens the pseudo-terminal and keeps a slave descriptor of its own, so that the master never
  // reads EIO while the loader closes and reopens the port. Returns the slave's path, or an
  // empty string (see error()).
  std::string Open();
  const std::string& error() const { return error_; }

  // The loader runs as process `pid` (started after Open): the stats give its CPU time.
  void SetLoaderPid(int pid) { options_.loaderPid = pid; }

  // Plays the chip until the exchange ends, `deadlineMs` (on MonotonicMs) passes or `stop`
  // returns true (it is polled every few milliseconds).
  Report Run(std::uint64_t deadlineMs, const std::function<bool()>& stop = {});

 private:
  struct Impl;
  Options options_;
  std::string error_;
  int master_ = -1;
  int slave_ = -1;
};

// The speed constant's rate (B115200 -> 115200), 0 when unknown.
std::int32_t SpeedToRate(unsigned speed);

}  // namespace chipsim
