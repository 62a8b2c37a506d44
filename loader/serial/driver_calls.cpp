#include "serial/driver_calls.h"

#include <cerrno>
#include <csignal>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include "trace/monotonic_clock.h"

namespace {

int SystemGetSerialInfo(int fd, serial_struct* info) { return ioctl(fd, TIOCGSERIAL, info); }

int SystemSetSerialInfo(int fd, const serial_struct* info) { return ioctl(fd, TIOCSSERIAL, info); }

int SystemGetLineSettings(int fd, termios* settings) { return tcgetattr(fd, settings); }

int SystemFlush(int fd, int queue) { return tcflush(fd, queue); }

ssize_t SystemWrite(int fd, const void* src, size_t count) { return write(fd, src, count); }

int SystemPoll(pollfd* fds, nfds_t count, int timeoutMs) { return poll(fds, count, timeoutMs); }

int SystemOutputQueued(int fd, int* bytes) { return ioctl(fd, TIOCOUTQ, bytes); }

int SystemModemLines(int fd, int* lines) { return ioctl(fd, TIOCMGET, lines); }

int SystemModemCounters(int fd, serial_icounter_struct* counts) { return ioctl(fd, TIOCGICOUNT, counts); }

void OnWaitTimer(int) {}  // only there to interrupt the wait

timespec TimespecOfMs(int ms) { return {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000}; }

// TIOCMIWAIT has no limit of its own: a timer signal interrupts it. The timer repeats once the
// limit has passed, so a signal that lands just before the wait begins is followed by another.
// Its signal is quiet only during the wait: one still pending afterwards is taken back before the
// signal's own action (the exit hooks') returns.
int SystemWaitModemChange(int fd, int lines, int timeoutMs) {
  const int sig = SIGRTMIN;
  struct sigaction quiet {};
  struct sigaction before {};
  quiet.sa_handler = OnWaitTimer;
  sigemptyset(&quiet.sa_mask);
  if (sigaction(sig, &quiet, &before) != 0) return -1;
  sigevent event{};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = sig;
  timer_t timer{};
  if (timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) {
    const int err = errno;
    sigaction(sig, &before, nullptr);
    errno = err;
    return -1;
  }
  const std::int64_t deadlineNs = fw_upload_MonotonicClockNs() + std::int64_t{timeoutMs} * 1000000;
  itimerspec when{};
  when.it_value = TimespecOfMs(timeoutMs > 0 ? timeoutMs : 1);
  when.it_interval = TimespecOfMs(10);
  timer_settime(timer, 0, &when, nullptr);
  int result = ioctl(fd, TIOCMIWAIT, lines);
  int err = errno;

  sigset_t only{};
  sigemptyset(&only);
  sigaddset(&only, sig);
  sigset_t mask{};
  sigprocmask(SIG_BLOCK, &only, &mask);
  timer_delete(timer);
  const timespec none{};
  while (sigtimedwait(&only, nullptr, &none) == sig) {
  }
  sigaction(sig, &before, nullptr);
  sigprocmask(SIG_SETMASK, &mask, nullptr);
  if (result != 0 && err == EINTR && fw_upload_MonotonicClockNs() >= deadlineNs) err = ETIMEDOUT;
  errno = err;
  return result;
}


}  // namespace

SerialDriverCallTable fw_upload_SystemSerialDriverCalls() {
  return {SystemGetSerialInfo, SystemSetSerialInfo, SystemGetLineSettings, SystemFlush,
          SystemWrite,         SystemPoll,          SystemOutputQueued,    fw_upload_MonotonicClockNs,
          SystemModemLines,    SystemModemCounters, SystemWaitModemChange};
}

SerialDriverCallTable SerialDriverCalls = fw_upload_SystemSerialDriverCalls();
