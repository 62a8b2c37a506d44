#include "chipsim/pacer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

namespace chipsim {

namespace {

constexpr std::int64_t kNsPerS = 1000000000;
constexpr std::int64_t kBitsPerByte = 10;  // start bit, 8 data bits, stop bit
// The last stretch of a wait is spun: a sleeper wakes some 20 us late here even with the
// finest timer slack, 70 us with the default one.
constexpr std::int64_t kSpinNs = 60000;

}  // namespace

std::int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * kNsPerS + now.tv_nsec;
}

void SleepUntilNs(std::int64_t deadlineNs) {
  const std::int64_t wakeNs = deadlineNs - kSpinNs;
  if (wakeNs > MonotonicNs()) {
    const timespec wake{static_cast<time_t>(wakeNs / kNsPerS), static_cast<long>(wakeNs % kNsPerS)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
    }
  }
  while (MonotonicNs() < deadlineNs) {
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

Pacer::Pacer(bool pace, int loaderPid) : pace_(pace), loaderPid_(loaderPid) {
  // The finest timer slack this thread can have: its sleeps end closer to their deadlines.
  if (pace_) prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

void Pacer::SetRate(std::int32_t rate) {
  rate_ = std::max<std::int32_t>(rate, 0);
  txFreeNs_ = rxFreeNs_ = MonotonicNs();
}

std::int64_t Pacer::WireNs(std::size_t bytes) const {
  return static_cast<std::int64_t>(bytes) * kBitsPerByte * kNsPerS / rate_;
}

void Pacer::BeginWrite() {
  if (pacing()) txFreeNs_ = std::max(txFreeNs_, MonotonicNs());
}

std::size_t Pacer::AwaitDue(std::size_t left) {
  if (!pacing() || left == 0) return left;
  SleepUntilNs(txFreeNs_ + WireNs(1));
  // Bytes whose time on the wire has ended by now go out together: a wake-up that came late
  // does not stretch the line.
  const std::int64_t elapsed = MonotonicNs() - txFreeNs_;
  const auto due = static_cast<std::size_t>(elapsed * rate_ / (kBitsPerByte * kNsPerS));
  return std::clamp<std::size_t>(due, 1, left);
}

void Pacer::Sent(std::size_t count) {
  sent_ += count;
  if (pacing()) txFreeNs_ += WireNs(count);
}

void Pacer::Received(std::size_t count) {
  received_ += count;
  if (pacing()) rxFreeNs_ = std::max(rxFreeNs_, MonotonicNs()) + WireNs(count);
}

void Pacer::AwaitReceived() {
  if (pacing()) SleepUntilNs(rxFreeNs_);
}

void Pacer::RequestGoingOut() {
  if (!open_) {
    candidateNs_ = MonotonicNs();
    candidateSent_ = sent_;
    candidateReceived_ = received_;
    candidateRequests_ = requests_;
  }
  ++requests_;
}

void Pacer::Answered() {
  if (open_) return;
  open_ = true;
  startCpuNs_ = ProcessCpuNs(loaderPid_);
}

void Pacer::Completed() {
  if (!open_) return;
  const std::int64_t endCpuNs = ProcessCpuNs(loaderPid_);
  stats_.valid = true;
  stats_.rate = rate_;
  stats_.paced = pacing();
  stats_.elapsedNs = MonotonicNs() - candidateNs_;
  stats_.chipToLoader = sent_ - candidateSent_;
  stats_.loaderToChip = received_ - candidateReceived_;
  stats_.requests = requests_ - candidateRequests_;
  stats_.loaderCpuNs = startCpuNs_ >= 0 && endCpuNs >= 0 ? endCpuNs - startCpuNs_ : -1;
}

void Pacer::RestartWindow() {
  open_ = false;
  stats_ = TransferStats{};
}

}  // namespace chipsim
