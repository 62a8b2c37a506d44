/*
 * Wraps a pseudo-terminal master for the chip, along with clock and sleep helpers and a table from
 * termios speed constants to rates. Open creates the master, opens the slave itself and makes the
 * master non-blocking, so ReadWithin and WriteAll do their waiting through poll. Settings and
 * Reopened read the slave's settings through the master to follow what the loader does to the
 * port. Close releases both descriptors and sets them to -1, so calling it again, as the
 * destructor does, closes nothing twice.
 */
#include "ptyline/pty_line.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include "ptyline/text.h"

namespace ptyline {

namespace {

// WriteAll waits at most this long for room before it tries to write again.
constexpr int kWriteSliceMs = 20;  // a full line is looked at again this often

struct SpeedEntry {
  speed_t speed;
  std::int32_t rate;
};
// The low rates too: a host end behind qemu may be set to them (the board's start marker).
constexpr SpeedEntry kSpeeds[] = {
    {B1200, 1200},       {B2400, 2400},       {B4800, 4800},
    {B9600, 9600},       {B19200, 19200},     {B38400, 38400},     {B57600, 57600},
    {B115200, 115200},   {B230400, 230400},   {B460800, 460800},   {B500000, 500000},
    {B576000, 576000},   {B921600, 921600},   {B1000000, 1000000}, {B1152000, 1152000},
    {B1500000, 1500000}, {B2000000, 2000000}, {B3000000, 3000000}, {B4000000, 4000000},
};

}  // namespace

std::uint64_t MonotonicMs() { return static_cast<std::uint64_t>(MonotonicNs() / 1000000); }

std::int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Seconds are scaled to nanoseconds in 64 bits before the remainder is added.
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void SleepMs(int ms) {
  timespec pause{ms / 1000, (ms % 1000) * 1000000L};
  // nanosleep writes the time still left back into pause, so an interrupted sleep resumes with the
  // rest instead of starting over.
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

// A linear search of the table; any speed not in it, B0 included, gives 0.
std::int32_t SpeedToRate(unsigned speed) {
  for (const SpeedEntry& entry : kSpeeds) {
    if (entry.speed == speed) return entry.rate;
  }
  return 0;
}

std::string PtyLine::Open(std::string* error) {
  // O_NOCTTY keeps the new terminal from becoming chipsim's controlling terminal.
  master_ = posix_openpt(O_RDWR | O_NOCTTY);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
    *error = Format("cannot open a pseudo-terminal: %s", std::strerror(errno));
    return "";
  }
  char path[128];
  if (ptsname_r(master_, path, sizeof path) != 0) {
    *error = Format("ptsname failed: %s", std::strerror(errno));
    return "";
  }
  slave_ = open(path, O_RDWR | O_NOCTTY);
  if (slave_ < 0) {
    *error = Format("cannot open %s: %s", path, std::strerror(errno));
    return "";
  }
  // O_NONBLOCK is added to the flags already set, not put in their place.
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  // A loader started by fork/exec must not inherit the chip's ends of the line.
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  fcntl(slave_, F_SETFD, FD_CLOEXEC);
  return path;
}

void PtyLine::Close() {
  if (slave_ >= 0) close(slave_);
  if (master_ >= 0) close(master_);
  slave_ = master_ = -1;
}

bool PtyLine::Settings(termios* settings) const { return tcgetattr(master_, settings) == 0; }

bool PtyLine::Reopened(const termios& before) const {
  termios now{};
  if (!Settings(&now)) return false;
  // Only the CRTSCTS flag and the output speed are compared; a failed tcgetattr counts as not
  // reopened.
  return (now.c_cflag & CRTSCTS) != (before.c_cflag & CRTSCTS) || cfgetospeed(&now) != cfgetospeed(&before);
}

ssize_t PtyLine::ReadWithin(std::uint8_t* out, std::size_t want, int timeoutMs) {
  pollfd entry{master_, POLLIN, 0};
  const int ready = poll(&entry, 1, timeoutMs);
  // An interrupted poll is treated as no bytes; any other poll error is a failure.
  if (ready < 0) return errno == EINTR ? 0 : -1;
  if (ready == 0) return 0;
  const ssize_t got = read(master_, out, want);
  // A read that finds nothing after all, or is interrupted, also gives 0.
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
  return got;
}

bool PtyLine::WriteAll(const std::uint8_t* bytes, std::size_t count) {
  while (count > 0) {
    const ssize_t put = write(master_, bytes, count);
    // A partial write moves past the bytes it took, and the loop writes the rest.
    if (put > 0) {
      bytes += put;
      count -= static_cast<std::size_t>(put);
    } else if (put < 0 && errno != EAGAIN && errno != EINTR) {
      return false;
    } else {
      // When nothing was written, or the error was EAGAIN or EINTR, it waits for room; the poll
      // result is ignored and the loop tries again until all bytes are out or a hard error comes.
      pollfd entry{master_, POLLOUT, 0};
      poll(&entry, 1, kWriteSliceMs);
    }
  }
  return true;
}

}  // namespace ptyline
