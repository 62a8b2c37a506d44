// A serial driver behind the pseudo-terminal, for what a pty cannot show: the low-latency flag
// of a USB adapter, the rate a UART really chose, and a line that holds output back (flow control
// with CTS not asserted) on virtual time.
#pragma once

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <vector>

#include "serial/driver_calls.h"

struct FakeDriver {
  // What TIOCGSERIAL / TIOCSSERIAL answer: 0, or an errno such as ENOTTY or EINVAL.
  int getError = 0;
  int setError = 0;
  // The driver's flags per descriptor; a descriptor not yet seen starts from `initialFlags`.
  int initialFlags = 0;
  std::map<int, int> flags;
  int sets = 0;
  // The speed read back, when not B0: a UART that ran the line at this rate instead.
  speed_t chosenSpeed = B0;
  // Each set and flush is also written to standard error, so a death test sees what the child
  // restored; the first kAnnouncedAtMost of them, so that a child caught in a loop of them does
  // not bury its end in output.
  bool announceSets = false;
  int announced = 0;
  static constexpr int kAnnouncedAtMost = 20;
  // A signal that arrives during the serial-settings call number `raiseAtCall` (gets and sets
  // counted together from 1), after the driver has done what the call asked.
  int raiseSignal = 0;
  int raiseAtCall = 0;
  int serialCalls = 0;

  // Virtual time: the clock is the driver's own and starts at 0; a wait that nothing ends moves
  // it on by its whole time-out, in 10 ms steps, so that a 20000 ms limit costs no real time.
  bool virtualTime = false;
  std::int64_t nowNs = 0;
  // The line behind the driver (virtual time only): it sends `bytesPerSecond` of what the driver
  // holds (0: nothing at all, as with CTS not asserted; -1: everything at once) until
  // `releaseAtNs`, then everything at once. The driver holds at most `capacity` bytes; a write
  // that finds it full gets EAGAIN. What the line sends reaches the pseudo-terminal.
  int bytesPerSecond = -1;
  std::int64_t releaseAtNs = -1;
  std::size_t capacity = 4096;
  // The driver says the port is writable only while it holds fewer bytes than this: a tty's line
  // discipline waits until fewer than 256 remain (WAKEUP_CHARS); by default any room will do.
  std::size_t writableBelow = SIZE_MAX;
  // Whether the driver keeps a count of what it holds (TIOCOUTQ); a pseudo-terminal keeps none.
  bool countsOutput = true;
  // The size of every write the services made, in order.
  std::vector<std::size_t> writes;
  // An errno every write fails with (0: none), as from a device that has gone.
  int writeError = 0;
  // Bytes the driver counts as held that no write put there: a count that stands still from
  // before the first write and never falls to 0.
  int foreignCount = 0;
  std::vector<std::uint8_t> held;
  int lineFd = -1;  // where the held bytes go once sent
  int discards = 0;
  std::vector<int> flushes;  // the queue of every flush asked for: TCIFLUSH, TCOFLUSH, TCIOFLUSH
  // In real time (virtualTime off): the line takes nothing for `holdMs` from the first write
  // on, as a UART whose CTS comes late; the writes find the port full meanwhile.
  int holdMs = 0;
  std::int64_t holdEndsNs = -1;
  // The modem lines: what the pseudo-terminal answers (it reports none) unless `reportLines`,
  // then `lines` (TIOCM_CTS and the others).
  bool reportLines = false;
  int lines = 0;
  // CTS over virtual time: not asserted at first, then changing at each of these moments (two
  // at the same moment: a pulse too short to be seen on the line). The driver counts the changes
  // (TIOCGICOUNT) when `countsChanges`. `lineReads`: the TIOCMGET calls answered so far.
  std::vector<std::int64_t> ctsChangesNs;
  bool countsChanges = false;
  int lineReads = 0;

  static inline FakeDriver* current = nullptr;
  static constexpr std::int64_t kTimeLimitNs = std::int64_t{100} * 3600 * 1000000000;

  void Install() {
    current = this;
    SerialDriverCalls = {GetSerialInfo, SetSerialInfo, GetLineSettings, Flush,     Write,
                         Poll,          OutputQueued,  NowNs,           ModemLines, ModemCounters};
  }
  std::int64_t NowMs() const { return nowNs / 1000000; }
  static void Uninstall() {
    current = nullptr;
    SerialDriverCalls = fw_upload_SystemSerialDriverCalls();
  }
  bool LowLatency(int fd) const {
    const auto it = flags.find(fd);
    return ((it != flags.end() ? it->second : initialFlags) & ASYNC_LOW_LATENCY) != 0;
  }

 private:
  static int Fail(int err) {
    errno = err;
    return -1;
  }
  static void Announce(const char* line) {
    if (current->announceSets && current->announced++ < kAnnouncedAtMost) std::fputs(line, stderr);
  }
  static void SignalDuringCall() {
    if (++current->serialCalls == current->raiseAtCall) raise(current->raiseSignal);
  }
  static int GetSerialInfo(int fd, serial_struct* info) {
    if (current->getError != 0) return Fail(current->getError);
    *info = serial_struct{};
    const auto it = current->flags.find(fd);
    info->flags = it != current->flags.end() ? it->second : current->initialFlags;
    SignalDuringCall();
    return 0;
  }
  static int SetSerialInfo(int fd, const serial_struct* info) {
    if (current->setError != 0) return Fail(current->setError);
    current->flags[fd] = info->flags;
    ++current->sets;
    Announce((info->flags & ASYNC_LOW_LATENCY) != 0 ? "driver: low latency on\n" : "driver: low latency off\n");
    SignalDuringCall();
    return 0;
  }
  // Output (TCOFLUSH, TCIOFLUSH) is the driver's held bytes on virtual time; input is the
  // pseudo-terminal's.
  static int Flush(int fd, int queue) {
    current->flushes.push_back(queue);
    const bool output = queue == TCOFLUSH || queue == TCIOFLUSH;
    Announce(output ? "driver: output discarded\n" : "driver: input flushed\n");
    if (!current->virtualTime) return tcflush(fd, queue);
    if (queue != TCOFLUSH && tcflush(fd, TCIFLUSH) != 0) return -1;
    if (output) {
      current->held.clear();
      ++current->discards;
    }
    return 0;
  }

  bool Released() const { return bytesPerSecond < 0 || (releaseAtNs >= 0 && nowNs >= releaseAtNs); }
  // The line sends what it can for the time that has passed since it last sent.
  void Send(int fd, std::int64_t sinceNs) {
    std::size_t count = held.size();
    if (!Released()) count = std::min(count, static_cast<std::size_t>(bytesPerSecond * (nowNs - sinceNs) / 1000000000));
    // What the line sent must be on the pseudo-terminal before virtual time goes on: a reader
    // that lags in real time would otherwise see the line stall in virtual time.
    std::size_t put = 0;
    for (int tries = 0; put < count && tries < 50; ++tries) {
      const ssize_t n = write(fd, held.data() + put, count - put);
      if (n > 0) {
        put += static_cast<std::size_t>(n);
        continue;
      }
      pollfd room{fd, POLLOUT, 0};
      poll(&room, 1, 100);
    }
    held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(put));
  }
  bool HoldingInRealTime() {
    if (holdMs == 0) return false;
    if (holdEndsNs < 0) holdEndsNs = SystemNs() + std::int64_t{holdMs} * 1000000;
    return SystemNs() < holdEndsNs;
  }
  static std::int64_t SystemNs() { return fw_upload_SystemSerialDriverCalls().NowNs(); }
  static ssize_t Write(int fd, const void* src, size_t count) {
    current->writes.push_back(count);
    if (current->writeError != 0) return Fail(current->writeError);
    if (!current->virtualTime) return current->HoldingInRealTime() ? Fail(EAGAIN) : write(fd, src, count);
    const std::size_t room = current->capacity - std::min(current->capacity, current->held.size());
    if (room == 0) return Fail(EAGAIN);
    current->lineFd = fd;
    const auto* bytes = static_cast<const std::uint8_t*>(src);
    const std::size_t taken = std::min(room, count);
    current->held.insert(current->held.end(), bytes, bytes + taken);
    current->Send(fd, current->nowNs);
    return static_cast<ssize_t>(taken);
  }
  static int Poll(pollfd* fds, nfds_t count, int timeoutMs) {
    if (!current->virtualTime && count == 1 && (fds[0].events & POLLOUT) != 0 && current->HoldingInRealTime()) {
      // Writable again only when the hold ends.
      const auto leftMs = static_cast<int>((current->holdEndsNs - SystemNs()) / 1000000 + 1);
      const short wanted = fds[0].events;
      fds[0].events &= ~POLLOUT;
      const int ready = poll(fds, 1, timeoutMs < leftMs ? timeoutMs : leftMs);
      fds[0].events = wanted;
      if (ready != 0 || current->HoldingInRealTime()) return ready;
      fds[0].revents |= POLLOUT;
      return 1;
    }
    if (!current->virtualTime) return poll(fds, count, timeoutMs);
    const std::int64_t endNs = current->nowNs + std::int64_t{timeoutMs} * 1000000;
    for (;;) {
      int ready = 0;
      for (nfds_t i = 0; i < count; ++i) {
        pollfd& entry = fds[i];
        const short wanted = entry.events;
        entry.events &= ~POLLOUT;  // the driver's room decides, not the pseudo-terminal's
        if (poll(&entry, 1, 0) < 0) return -1;
        entry.events = wanted;
        if ((wanted & POLLOUT) != 0 && current->held.size() < std::min(current->capacity, current->writableBelow)) {
          entry.revents |= POLLOUT;
        }
        if (entry.revents != 0) ++ready;
      }
      if (ready > 0 || current->nowNs >= endNs) return ready;
      // A wait that never ends stops the test with a message rather than at ctest's time-out.
      if (current->nowNs > kTimeLimitNs) throw std::runtime_error("the driver's virtual clock passed 100 hours");
      const std::int64_t before = current->nowNs;
      current->nowNs = std::min(endNs, before + 10000000);
      if (current->lineFd >= 0) current->Send(current->lineFd, before);
    }
  }
  static int OutputQueued(int fd, int* bytes) {
    if (!current->countsOutput) return Fail(ENOTTY);
    if (!current->virtualTime) return ioctl(fd, TIOCOUTQ, bytes);
    *bytes = static_cast<int>(current->held.size()) + current->foreignCount;
    return 0;
  }
  std::size_t CtsChangesSoFar() const {
    return static_cast<std::size_t>(std::count_if(ctsChangesNs.begin(), ctsChangesNs.end(),
                                                  [this](std::int64_t at) { return at <= nowNs; }));
  }
  static int ModemLines(int fd, int* lines) {
    // A loop that looks without pausing never moves virtual time on: stopped with a message too.
    if (++current->lineReads > 1000000) throw std::runtime_error("the modem lines were read a million times");
    if (!current->reportLines) return ioctl(fd, TIOCMGET, lines);
    *lines = current->lines;
    if (!current->ctsChangesNs.empty()) {
      *lines &= ~TIOCM_CTS;
      if (current->CtsChangesSoFar() % 2 == 1) *lines |= TIOCM_CTS;
    }
    return 0;
  }
  static int ModemCounters(int, serial_icounter_struct* counts) {
    if (!current->countsChanges) return Fail(EINVAL);  // what a pseudo-terminal answers
    *counts = serial_icounter_struct{};
    counts->cts = static_cast<int>(current->CtsChangesSoFar());
    return 0;
  }
  static std::int64_t NowNs() {
    if (current->virtualTime) return current->nowNs;
    return fw_upload_SystemSerialDriverCalls().NowNs();
  }
  static int GetLineSettings(int fd, termios* settings) {
    const int result = tcgetattr(fd, settings);
    if (result == 0 && current->chosenSpeed != B0) cfsetospeed(settings, current->chosenSpeed);
    return result;
  }
};
