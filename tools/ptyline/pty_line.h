// The chip's end of a pseudo-terminal: the master side, with a slave descriptor of its own so
// that the line outlives the loader's opens and closes. Its settings are the loader's (tcgetattr
// on the master shows the slave's), which is how the chip sees the loader open the port, set it
// raw, turn flow control on and change the rate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <termios.h>

namespace ptyline {

// The monotonic clock, in milliseconds and nanoseconds.
std::uint64_t MonotonicMs();
std::int64_t MonotonicNs();

// Sleeps `ms` milliseconds, through interruptions.
void SleepMs(int ms);

// The speed constant's rate (B115200 -> 115200), 0 when unknown.
std::int32_t SpeedToRate(unsigned speed);

class PtyLine {
 public:
  PtyLine() = default;
  ~PtyLine() { Close(); }
  PtyLine(const PtyLine&) = delete;
  PtyLine& operator=(const PtyLine&) = delete;

  // Opens the pseudo-terminal, without blocking, and the chip's own slave descriptor; neither is
  // inherited by a program started later. Returns the slave's path, or an empty string with
  // `error` set.
  std::string Open(std::string* error);
  bool IsOpen() const { return master_ >= 0; }
  int master() const { return master_; }
  int slave() const { return slave_; }
  // Unplugs the line: the loader's end hangs up (its reads give 0, its writes EIO) and the slave's
  // device node goes away.
  void Close();

  // The loader's line settings.
  bool Settings(termios* settings) const;
  static bool Raw(const termios& t) { return (t.c_lflag & ICANON) == 0; }
  static std::int32_t RateOf(const termios& t) { return SpeedToRate(cfgetospeed(&t)); }
  // True once flow control or the speed differ from `before`: the loader has reopened the port.
  bool Reopened(const termios& before) const;

  // Waits up to `timeoutMs` for the loader's bytes, then reads what is there, up to `want`.
  // Returns the count read, 0 when none came, -1 when the line failed (errno).
  ssize_t ReadWithin(std::uint8_t* out, std::size_t want, int timeoutMs);
  // Writes all `count` bytes, waiting for room; false (errno) when the line failed.
  bool WriteAll(const std::uint8_t* bytes, std::size_t count);

 private:
  int master_ = -1;
  int slave_ = -1;
};

}  // namespace ptyline
