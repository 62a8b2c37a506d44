// The chip's end of the line: the pseudo-terminal (ptyline/pty_line.h) with the loader's line
// settings as the master sees them, the pace at which bytes cross (see pacer.h), a USB serial
// adapter's latency timer between the chip and the loader, and a UART's rate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <poll.h>
#include <string>
#include <termios.h>
#include <vector>

#include "chipsim/options.h"
#include "chipsim/pacer.h"
#include "chipsim/report.h"
#include "ptyline/pty_line.h"

namespace chipsim {

// Monotonic milliseconds, the clock of Session::Run's deadline.
using ptyline::MonotonicMs;

// The speed constant's rate (B115200 -> 115200), 0 when unknown.
using ptyline::SpeedToRate;

enum class Outcome { kServed, kFlushedByReopen, kStop };

// The receive side of a USB serial adapter between the chip's UART and the loader, as its latency
// timer works: bytes that came off the wire are held until 62 of them are waiting (a full USB
// packet less its two status bytes), or until the latency after the first of them arrived; at
// most one packet goes to the host at a time. An FTDI adapter's timer is 16 ms by default and
// 1 ms with the driver's low-latency flag. Times are MonotonicNs.
class AdapterBuffer {
 public:
  static constexpr std::size_t kPacketBytes = 62;

  explicit AdapterBuffer(int latencyMs) : latencyNs_(std::int64_t{latencyMs} * 1000000) {}

  // A byte that has crossed the wire at `crossedNs` (which may still lie ahead).
  void Arrive(std::uint8_t byte, std::int64_t crossedNs) { held_.push_back(Held{byte, crossedNs}); }
  bool empty() const { return held_.empty(); }
  // When the next packet goes to the host; -1 when nothing is held.
  std::int64_t NextReleaseNs() const;
  // The packet due by `nowNs`, its bytes in the order they arrived; empty when none is due yet.
  std::vector<std::uint8_t> Release(std::int64_t nowNs);

 private:
  struct Held {
    std::uint8_t byte;
    std::int64_t crossedNs;
  };
  std::int64_t latencyNs_;
  std::deque<Held> held_;
};

class Line {
 public:
  Line() = default;
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  // Opens the pseudo-terminal and a slave descriptor of the chip's own. Returns the slave's
  // path, or an empty string with `error` set.
  std::string Open(std::string* error) { return pty_.Open(error); }
  bool IsOpen() const { return pty_.IsOpen(); }
  // Puts `bytes` on the line for whoever opens the port next. False with `error` set when the
  // line failed.
  bool Preload(const std::vector<std::uint8_t>& bytes, std::string* error);
  // Unplugs the line: closes the master and the chip's own slave descriptor, which hangs the
  // loader's end up (its reads give 0, its writes EIO) and removes the slave's device node.
  void Close() { pty_.Close(); }

  // Behind a UART (Options::uart): the chip's UART runs at `rate` now; it writes and reads only
  // while the line runs at it too (0: at any rate).
  void ExpectRate(std::int32_t rate);

  // Starts a run: the line stops (Stopped) once `deadlineMs` passes or `stop` returns true;
  // errors of the line go to `report`. Both must outlive the run.
  void Begin(const Options& options, std::uint64_t deadlineMs, const std::function<bool()>& stop, Report* report);
  Pacer& pacer() { return *pacer_; }

  // True once the run's deadline passed or its stop condition held (Report::stopped), or the
  // line was closed.
  bool Stopped();

  // The loader's line settings (tcgetattr on the master shows the slave's).
  bool Settings(termios* settings) const { return pty_.Settings(settings); }
  static bool Raw(const termios& t) { return ptyline::PtyLine::Raw(t); }
  // True when `t` runs at `rate`, or speeds are not compared (rate 0, or no speed check).
  bool SpeedIs(const termios& t, std::int32_t rate) const;
  // True once flow control or the speed differ from `before`: the loader has reopened the port.
  bool Reopened(const termios& before) const { return pty_.Reopened(before); }

  // Waits until `ready` holds for the line settings; false when stopped or `untilMs` passed.
  // With `ignoreInput`, what the loader sends meanwhile is read and dropped.
  template <typename Ready>
  bool WaitLine(Ready ready, std::uint64_t untilMs, bool ignoreInput = false) {
    for (;;) {
      if (ignoreInput) IgnoreInput();
      termios settings{};
      if (Settings(&settings) && ready(settings)) return true;
      if (Stopped() || MonotonicMs() >= untilMs) return false;
      ServeAdapter();
      Sleep(1);
    }
  }
  // The rate the line's settings show (0: not a known speed).
  static std::int32_t RateOf(const termios& t) { return ptyline::PtyLine::RateOf(t); }

  static void Sleep(int ms) { ptyline::SleepMs(ms); }

  // Reads up to `want` bytes until `untilMs`. With `watch`, also returns (with *reopened set) once
  // the loader has reopened the port and nothing more is waiting.
  Outcome Read(std::uint8_t* out, std::size_t want, std::uint64_t untilMs, std::size_t* got,
               const termios* watch = nullptr, bool* reopened = nullptr);
  // Waits until `untilMs` for the first byte, then takes what else is there, up to `want` (not
  // behind a UART or an adapter: for the replay, which reacts to the loader's bytes at once).
  Outcome ReadAvailable(std::uint8_t* out, std::size_t want, std::uint64_t untilMs, std::size_t* got);
  void Write(const std::uint8_t* bytes, std::size_t count);

 private:
  void Error(const std::string& text);
  // Hands the adapter's due packets to the loader.
  void ServeAdapter();
  // Puts bytes on the pty as they are; false when the line failed.
  bool PutOnPty(const std::uint8_t* bytes, std::size_t count);
  // poll() for input; with an adapter, returns 0 early when it is to hand on a packet.
  int AwaitInput(pollfd* entry, int timeoutMs);
  // Behind a UART: whether the line runs at the chip's rate now.
  bool AtExpectedRate() const;
  // Behind a UART: notes whether the line still runs at the chip's rate (`justRead` bytes have
  // just been taken from the pty), and how many of the `n` bytes just read crossed the wire at it.
  void NoteRate(std::size_t justRead);
  std::size_t CrossedAtRate(std::size_t n);
  // Reads and drops what the loader has sent (counted in Report::ignoredBytes).
  void IgnoreInput();

  ptyline::PtyLine pty_;
  const Options* options_ = nullptr;
  std::uint64_t deadlineMs_ = 0;
  const std::function<bool()>* stop_ = nullptr;
  Report* report_ = nullptr;
  std::optional<Pacer> pacer_;
  std::optional<AdapterBuffer> adapter_;
  std::int32_t expectedRate_ = 0;
  // Whether the line ran at the chip's rate when last looked at, and how many bytes the pty held
  // when it was first seen off that rate: those crossed the wire before the change.
  bool wasAtRate_ = true;
  std::size_t crossedBeforeChange_ = 0;
};

}  // namespace chipsim
