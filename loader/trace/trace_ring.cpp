#include "trace/trace_ring.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <initializer_list>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "trace/monotonic_clock.h"

namespace trace_ring {

namespace {

// How long the writer lets lines gather once woken: one write and one wake-up for many lines,
// instead of one each, and at most this much of the trace not yet in the file.
constexpr int COALESCE_MS = 5;

char ring[kMaxBytes];
std::size_t capacity = kMaxBytes;
std::atomic<std::uint64_t> head{0};  // bytes appended since Reset
std::atomic<std::uint64_t> tail{0};  // bytes written since Reset

int fileFd = -1;
int wakeFd = -1;  // the writer sleeps on it when it has nothing to write ...
int doneFd = -1;  // ... and says on it that it has written everything, or stopped
std::atomic<bool> sleeping{false};
std::atomic<bool> draining{false};
std::atomic<bool> stopping{false};
std::atomic<bool> running{false};
bool started = false;
bool cutFirst = false;
void (*onFailure)(int) = nullptr;
pthread_t writer;

void Signal(int fd) {
  const std::uint64_t one = 1;
  while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void Consume(int fd) {
  std::uint64_t count = 0;
  while (read(fd, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

void Finished() {
  if (draining.load()) Signal(doneFd);
}

// The writer ends on a failed cut or write.
void* Fail(int err) {
  running.store(false);
  onFailure(err);
  Signal(doneFd);
  return nullptr;
}

void* Write(void*) {
  // Written over without being cut back, an older trace's end would remain.
  if (cutFirst && ftruncate(fileFd, 0) != 0) return Fail(errno);
  for (;;) {
    const std::uint64_t from = tail.load(std::memory_order_relaxed);
    const std::uint64_t to = head.load(std::memory_order_acquire);
    if (from == to) {
      Finished();
      if (stopping.load()) break;
      sleeping.store(true);
      if (head.load() == from && !stopping.load()) {
        pollfd entry{wakeFd, POLLIN, 0};
        if (poll(&entry, 1, -1) > 0) Consume(wakeFd);
        // Woken by the first line after a pause: the next ones follow within microseconds, and
        // are written with it. Drain and Stop end the nap.
        if (!draining.load() && !stopping.load() && poll(&entry, 1, COALESCE_MS) > 0) Consume(wakeFd);
      }
      sleeping.store(false);
      continue;
    }
    const std::size_t at = static_cast<std::size_t>(from % capacity);
    const std::size_t count = static_cast<std::size_t>(to - from) < capacity - at ? static_cast<std::size_t>(to - from)
                                                                                   : capacity - at;
    const ssize_t put = write(fileFd, ring + at, count);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && errno == EAGAIN) {  // a pipe or terminal whose reader is behind
      if (stopping.load()) break;
      pollfd entries[2] = {{fileFd, POLLOUT, 0}, {wakeFd, POLLIN, 0}};
      if (poll(entries, 2, -1) > 0 && entries[1].revents != 0) Consume(wakeFd);
      continue;
    }
    if (put <= 0) return Fail(put < 0 ? errno : EIO);
    tail.store(from + static_cast<std::uint64_t>(put), std::memory_order_release);
  }
  running.store(false);
  Signal(doneFd);
  return nullptr;
}

}  // namespace

void Reset(std::size_t bytes) {
  capacity = bytes > 0 && bytes < kMaxBytes ? bytes : kMaxBytes;
  head.store(0);
  tail.store(0);
}

bool Append(const char* bytes, std::size_t count) {
  const std::uint64_t at = head.load(std::memory_order_relaxed);
  if (count > capacity - static_cast<std::size_t>(at - tail.load(std::memory_order_acquire))) return false;
  const std::size_t start = static_cast<std::size_t>(at % capacity);
  const std::size_t first = count < capacity - start ? count : capacity - start;
  for (std::size_t i = 0; i < first; ++i) ring[start + i] = bytes[i];
  for (std::size_t i = first; i < count; ++i) ring[i - first] = bytes[i];
  head.store(at + count);
  if (sleeping.exchange(false)) Signal(wakeFd);  // once, however many lines follow before it wakes
  return true;
}

bool Start(int fd, bool cut, void (*failed)(int err)) {
  fileFd = fd;
  cutFirst = cut;
  onFailure = failed;
  // Without blocking: the writer waits for a pipe's reader in poll, where Stop can reach it.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  wakeFd = eventfd(0, EFD_CLOEXEC);
  doneFd = eventfd(0, EFD_CLOEXEC);
  if (wakeFd < 0 || doneFd < 0) return false;
  stopping.store(false);
  started = true;
  running.store(true);
  // Every signal is left to the run's thread: its handlers end the run, and a reader that has
  // gone answers the writer's next write with EPIPE instead of SIGPIPE.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  const int err = pthread_create(&writer, nullptr, Write, nullptr);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (err != 0) {
    running.store(false);
    started = false;
    errno = err;
    return false;
  }
  return true;
}

bool Drain(std::int64_t* budgetNs) {
  const std::int64_t start = fw_upload_MonotonicClockNs();
  draining.store(true);
  if (running.load()) Signal(wakeFd);
  while (running.load() && tail.load() != head.load()) {
    const std::int64_t leftNs = *budgetNs - (fw_upload_MonotonicClockNs() - start);
    if (leftNs <= 0) break;
    pollfd entry{doneFd, POLLIN, 0};
    if (poll(&entry, 1, fw_upload_CeilMs(leftNs)) > 0) Consume(doneFd);
  }
  draining.store(false);
  *budgetNs -= fw_upload_MonotonicClockNs() - start;
  return tail.load() == head.load();
}

bool Running() { return running.load(); }

std::size_t LinesLeft() {
  std::size_t lines = 0;
  for (std::uint64_t at = tail.load(); at < head.load(); ++at) {
    if (ring[at % capacity] == '\n') ++lines;
  }
  return lines;
}

void Stop() {
  if (started) {
    stopping.store(true);
    Signal(wakeFd);
    pthread_join(writer, nullptr);
    started = false;
  }
  running.store(false);
  for (int* fd : {&fileFd, &wakeFd, &doneFd}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

}  // namespace trace_ring
