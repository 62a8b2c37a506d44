#include "chipsim/line.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include "chipsim/text.h"

namespace chipsim {

namespace {

constexpr int kSliceMs = 20;      // how often a wait looks at the stop condition
constexpr int kWatchSliceMs = 2;  // while a wait also watches the line settings
// A wait for the adapter's next packet ends this early; SleepUntilNs spins the rest, since a
// 1 ms latency timer would otherwise be missed by a sleeper's wake-up delay.
constexpr std::int64_t kAdapterSpinNs = 200000;

}  // namespace

std::int64_t AdapterBuffer::NextReleaseNs() const {
  if (held_.empty()) return -1;
  const std::int64_t timerNs = held_.front().crossedNs + latencyNs_;
  if (held_.size() >= kPacketBytes && held_[kPacketBytes - 1].crossedNs <= timerNs) {
    return held_[kPacketBytes - 1].crossedNs;
  }
  return timerNs;
}

std::vector<std::uint8_t> AdapterBuffer::Release(std::int64_t nowNs) {
  std::vector<std::uint8_t> packet;
  const std::int64_t releaseNs = NextReleaseNs();
  if (releaseNs < 0 || nowNs < releaseNs) return packet;
  while (!held_.empty() && packet.size() < kPacketBytes && held_.front().crossedNs <= releaseNs) {
    packet.push_back(held_.front().byte);
    held_.pop_front();
  }
  return packet;
}

bool Line::Preload(const std::vector<std::uint8_t>& bytes, std::string* error) {
  // The new terminal is cooked and would echo the bytes back to the chip, which a UART does not.
  termios settings{};
  if (tcgetattr(pty_.slave(), &settings) == 0) {
    settings.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(pty_.slave(), TCSANOW, &settings);
  }
  const ssize_t n = write(pty_.master(), bytes.data(), bytes.size());
  if (n == static_cast<ssize_t>(bytes.size())) return true;
  *error = Format("cannot put %zu bytes on the line: %s", bytes.size(), n < 0 ? std::strerror(errno) : "short write");
  return false;
}

void Line::Begin(const Options& options, std::uint64_t deadlineMs, const std::function<bool()>& stop,
                 Report* report) {
  options_ = &options;
  deadlineMs_ = deadlineMs;
  stop_ = &stop;
  report_ = report;
  pacer_.emplace(options.pace, options.loaderPid, options.spin);
  expectedRate_ = 0;
  wasAtRate_ = true;
  crossedBeforeChange_ = 0;
  adapter_.reset();
  if (options.adapterLatencyMs > 0) {
    adapter_.emplace(options.adapterLatencyMs);
    // The finest timer slack: the waits for the latency timer end closer to their deadlines.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  }
}

void Line::Error(const std::string& text) { report_->errors.push_back(text); }

bool Line::Stopped() {
  if (report_->stopped || pty_.master() < 0) return true;
  if (MonotonicMs() >= deadlineMs_ || (*stop_ && (*stop_)())) report_->stopped = true;
  return report_->stopped;
}

bool Line::SpeedIs(const termios& t, std::int32_t rate) const {
  return !options_->verifyLineSpeed || rate == 0 || SpeedToRate(cfgetospeed(&t)) == rate;
}

bool Line::AtExpectedRate() const {
  if (!options_->uart || !options_->verifyLineSpeed || expectedRate_ == 0) return true;
  termios now{};
  return Settings(&now) && RateOf(now) == expectedRate_;
}

void Line::ExpectRate(std::int32_t rate) {
  expectedRate_ = rate;
  wasAtRate_ = AtExpectedRate();
  crossedBeforeChange_ = 0;
}

// An emulated UART passes a new rate on to the pseudo-terminal at once, while the last bytes it
// sent at the old one may still wait there unread: those are good. What arrives once the line
// runs at another rate is garbage to the chip.
// A wait looks at the rate before every slice, so a change is noticed within one (20 ms): the
// bytes waiting then are taken to have crossed before it.
void Line::NoteRate(std::size_t justRead) {
  if (AtExpectedRate()) {
    wasAtRate_ = true;
    crossedBeforeChange_ = 0;
  } else if (wasAtRate_) {
    wasAtRate_ = false;
    int waiting = 0;
    if (ioctl(pty_.master(), FIONREAD, &waiting) != 0 || waiting < 0) waiting = 0;
    crossedBeforeChange_ = justRead + static_cast<std::size_t>(waiting);
  }
}

std::size_t Line::CrossedAtRate(std::size_t n) {
  NoteRate(n);
  if (wasAtRate_) return n;
  const std::size_t kept = std::min(n, crossedBeforeChange_);
  crossedBeforeChange_ -= kept;
  return kept;
}

void Line::IgnoreInput() {
  std::uint8_t scratch[256];
  for (ssize_t n; pty_.master() >= 0 && (n = read(pty_.master(), scratch, sizeof scratch)) > 0;) {
    report_->ignoredBytes += static_cast<std::uint64_t>(n);
  }
}

Outcome Line::Read(std::uint8_t* out, std::size_t want, std::uint64_t untilMs, std::size_t* got,
                   const termios* watch, bool* reopened) {
  *got = 0;
  while (*got < want) {
    if (Stopped()) return Outcome::kStop;
    ServeAdapter();
    const std::uint64_t now = MonotonicMs();
    if (now >= untilMs) break;
    const int slice = watch != nullptr ? kWatchSliceMs : kSliceMs;
    NoteRate(0);
    pollfd wait{pty_.master(), POLLIN, 0};
    const int ready = AwaitInput(&wait, static_cast<int>(std::min<std::uint64_t>(untilMs - now, slice)));
    if (ready > 0) {
      const ssize_t n = read(pty_.master(), out + *got, want - *got);
      if (n > 0) {
        const std::size_t kept = CrossedAtRate(static_cast<std::size_t>(n));
        report_->ignoredBytes += static_cast<std::uint64_t>(n) - kept;  // garbage to a chip at another rate
        pacer_->Received(kept);
        *got += kept;
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        Error(Format("reading the line failed: %s", std::strerror(errno)));
        Sleep(kSliceMs);
      }
    }
    if (watch != nullptr && Reopened(*watch)) {
      // What reached the line before the reopening's flush is readable by now.
      const ssize_t n = read(pty_.master(), out + *got, want - *got);
      if (n > 0) {
        pacer_->Received(static_cast<std::size_t>(n));
        *got += static_cast<std::size_t>(n);
      }
      if (*got < want) *reopened = true;
      break;
    }
  }
  // The chip acts on bytes only once they have crossed the wire: its next write waits for that
  // (Pacer::BeginWrite), so a read that is followed by another does not sleep in between.
  return Outcome::kServed;
}

Outcome Line::ReadAvailable(std::uint8_t* out, std::size_t want, std::uint64_t untilMs, std::size_t* got) {
  const Outcome outcome = Read(out, 1, untilMs, got);
  if (outcome == Outcome::kStop || *got == 0 || want <= 1) return outcome;
  const ssize_t n = read(pty_.master(), out + 1, want - 1);
  if (n > 0) {
    pacer_->Received(static_cast<std::size_t>(n));
    *got += static_cast<std::size_t>(n);
  }
  return outcome;
}

int Line::AwaitInput(pollfd* entry, int timeoutMs) {
  const std::int64_t releaseNs = adapter_ ? adapter_->NextReleaseNs() : -1;
  const std::int64_t nowNs = MonotonicNs();
  if (releaseNs < 0 || releaseNs - nowNs >= std::int64_t{timeoutMs} * 1000000) return pacer_->Poll(entry, timeoutMs);
  const std::int64_t leftNs = releaseNs - (pacer_->spinning() ? kAdapterSpinNs : 0) - nowNs;
  if (leftNs > 0) {
    const timespec timeout{static_cast<time_t>(leftNs / 1000000000), static_cast<long>(leftNs % 1000000000)};
    const int ready = ppoll(entry, 1, &timeout, nullptr);
    if (ready != 0) return ready;
  }
  SleepUntilNs(releaseNs, pacer_->spinning());
  return 0;
}

void Line::ServeAdapter() {
  if (!adapter_ || pty_.master() < 0) return;
  for (;;) {
    const std::vector<std::uint8_t> packet = adapter_->Release(MonotonicNs());
    if (packet.empty() || !PutOnPty(packet.data(), packet.size())) return;
    pacer_->Delivered();
  }
}

bool Line::PutOnPty(const std::uint8_t* bytes, std::size_t count) {
  while (count > 0) {
    const ssize_t n = write(pty_.master(), bytes, count);
    if (n > 0) {
      bytes += n;
      count -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      Error(Format("writing the line failed: %s", std::strerror(errno)));
      return false;
    } else {
      pollfd wait{pty_.master(), POLLOUT, 0};
      poll(&wait, 1, kSliceMs);
    }
  }
  return true;
}

void Line::Write(const std::uint8_t* bytes, std::size_t count) {
  // An emulated UART's rate is looked at once what the loader sent has crossed the wire.
  if (options_->uart) pacer_->AwaitReceived();
  if (!AtExpectedRate()) {
    ++report_->silencedWrites;  // a chip at another rate than the line's is not understood
    return;
  }
  if (adapter_) {
    // The bytes cross the wire into the adapter, which hands them on as its timer says.
    std::vector<std::int64_t> crossedNs(count);
    pacer_->Transmit(count, crossedNs.data());
    for (std::size_t i = 0; i < count; ++i) adapter_->Arrive(bytes[i], crossedNs[i]);
    ServeAdapter();
    return;
  }
  pacer_->BeginWrite();
  while (count > 0) {
    const ssize_t n = write(pty_.master(), bytes, pacer_->AwaitDue(count));
    if (n > 0) {
      pacer_->Sent(static_cast<std::size_t>(n));
      bytes += n;
      count -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      Error(Format("writing the line failed: %s", std::strerror(errno)));
      return;
    } else {
      pollfd wait{pty_.master(), POLLOUT, 0};
      poll(&wait, 1, kSliceMs);
    }
  }
}

}  // namespace chipsim
