#include "chipsim/pacer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sched.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

namespace chipsim {

namespace {

constexpr std::int64_t kNsPerS = 1000000000;
constexpr std::int64_t kBitsPerByte = 10;  // start bit, 8 data bits, stop bit
// The last stretch of a wait is spun: a sleeper wakes some 20 us late even with the finest
// timer slack (70 us with the default one), and often well over 100 us in a virtual machine.
// Spinning yields the processor at every turn: the kernel worker that carries pty data, or the
// loader itself, may be waiting for this very processor.
constexpr std::int64_t kSpinNs = 200000;
// The chip's bytes reach the loader in pieces of at most this many, each once its last byte has
// crossed the wire: a UART's receive FIFO hands on what it holds at its trigger level or when the
// line falls silent, so a short request frame arrives whole. Byte by byte, the pty's own delivery
// latency (a kernel worker wakes for every write) would count against the loader many times.
constexpr std::size_t kFifoBytes = 16;
// After a request has gone out, and after each piece of the answer, the chip watches the line
// without sleeping this long: the loader's bytes are due within about a pty round trip, and a
// chip that sleeps adds its own wake-up to every turn-around.
constexpr std::int64_t kReplySpinNs = 1000000;

}  // namespace

void SleepUntilNs(std::int64_t deadlineNs, bool spin) {
  const std::int64_t wakeNs = spin ? deadlineNs - kSpinNs : deadlineNs;
  if (wakeNs > MonotonicNs()) {
    const timespec wake{static_cast<time_t>(wakeNs / kNsPerS), static_cast<long>(wakeNs % kNsPerS)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
    }
  }
  while (MonotonicNs() < deadlineNs) {
    sched_yield();
  }
}

std::int64_t ProcessCpuNs(int pid) {
  if (pid <= 0) return -1;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/schedstat", pid);
  if (FILE* file = std::fopen(path, "r")) {
    long long runNs = -1;
    const int fields = std::fscanf(file, "%lld", &runNs);
    std::fclose(file);
    if (fields == 1 && runNs >= 0) return runNs;
  }
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  FILE* file = std::fopen(path, "r");
  if (file == nullptr) return -1;
  char text[1024];
  const std::size_t length = std::fread(text, 1, sizeof text - 1, file);
  std::fclose(file);
  text[length] = '\0';
  // The command name may hold spaces and parentheses: fields are counted from its last ')'.
  const char* rest = std::strrchr(text, ')');
  if (rest == nullptr) return -1;
  unsigned long long user = 0, system = 0;
  // Fields 3 (state) to 13 are skipped; 14 and 15 are utime and stime in clock ticks.
  if (std::sscanf(rest + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user, &system) != 2) {
    return -1;
  }
  const long ticks = sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return -1;
  return static_cast<std::int64_t>((user + system) * static_cast<unsigned long long>(kNsPerS) /
                                   static_cast<unsigned long long>(ticks));
}

Pacer::Pacer(bool pace, int loaderPid, bool spin) : pace_(pace), loaderPid_(loaderPid), spin_(spin) {
  // The finest timer slack this thread can have: its sleeps end closer to their deadlines.
  if (pace_) prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

void Pacer::SetRate(std::int32_t rate) {
  AwaitReceived();  // the old rate's bytes cross at the old rate
  rate_ = std::max<std::int32_t>(rate, 0);
  txFreeNs_ = rxFreeNs_ = MonotonicNs();
}

std::int64_t Pacer::WireNs(std::size_t bytes) const {
  return static_cast<std::int64_t>(bytes) * kBitsPerByte * kNsPerS / rate_;
}

void Pacer::BeginWrite() {
  if (pacing()) txFreeNs_ = std::max(txFreeNs_, ActNs());
}

std::size_t Pacer::AwaitDue(std::size_t left) {
  if (!pacing() || left == 0) return left;
  const std::size_t chunk = std::min(left, kFifoBytes);
  SleepUntilNs(txFreeNs_ + WireNs(chunk), spin_);
  return chunk;
}

void Pacer::Sent(std::size_t count) {
  sent_ += count;
  if (!pacing()) return;
  txFreeNs_ += WireNs(count);
  spinUntilNs_ = txFreeNs_ + kReplySpinNs;
}

void Pacer::Transmit(std::size_t count, std::int64_t* crossedNs) {
  sent_ += count;
  const std::int64_t now = MonotonicNs();
  if (!pacing()) {
    std::fill(crossedNs, crossedNs + count, now);
    return;
  }
  const std::int64_t start = std::max(txFreeNs_, ActNs());
  for (std::size_t i = 0; i < count; ++i) crossedNs[i] = start + WireNs(i + 1);
  txFreeNs_ = start + WireNs(count);
}

void Pacer::Delivered() {
  if (pacing()) spinUntilNs_ = MonotonicNs() + kReplySpinNs;
}

int Pacer::Poll(pollfd* entry, int timeoutMs) {
  if (pacing() && spin_) {
    while (MonotonicNs() < spinUntilNs_) {
      const int ready = poll(entry, 1, 0);
      if (ready != 0) return ready;
      sched_yield();
    }
  }
  return poll(entry, 1, timeoutMs);
}

void Pacer::Received(std::size_t count) {
  received_ += count;
  if (!pacing()) return;
  rxFreeNs_ = std::max(rxFreeNs_, MonotonicNs()) + WireNs(count);
  // The rest of an answer may follow in another write of the loader's: still no sleeping.
  spinUntilNs_ = rxFreeNs_ + kReplySpinNs;
}

std::int64_t Pacer::ActNs() const {
  const std::int64_t now = MonotonicNs();
  return pacing() ? std::max(now, rxFreeNs_) : now;
}

void Pacer::AwaitReceived() {
  if (pacing()) SleepUntilNs(rxFreeNs_, spin_);
}

void Pacer::RequestGoingOut() {
  if (imageStarted_ && !open_) {
    open_ = true;
    startNs_ = ActNs();
    startSent_ = sent_;
    startReceived_ = received_;
    startRequests_ = requests_;
    startCpuNs_ = ProcessCpuNs(loaderPid_);
  }
  ++requests_;
}

void Pacer::ImageStarted() { imageStarted_ = true; }

void Pacer::Completed() {
  if (!open_) return;
  const std::int64_t endCpuNs = ProcessCpuNs(loaderPid_);
  stats_.valid = true;
  stats_.rate = rate_;
  stats_.paced = pacing();
  stats_.elapsedNs = ActNs() - startNs_;
  stats_.chipToLoader = sent_ - startSent_;
  stats_.loaderToChip = received_ - startReceived_;
  stats_.requests = requests_ - startRequests_;
  stats_.loaderCpuNs = startCpuNs_ >= 0 && endCpuNs >= 0 ? endCpuNs - startCpuNs_ : -1;
}

void Pacer::RestartWindow() {
  imageStarted_ = open_ = false;
  stats_ = TransferStats{};
}

}  // namespace chipsim
