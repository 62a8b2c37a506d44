/*
 * Opens the board's serial device, reports its modem lines and serial flags, and sets or probes
 * its line rate through termios. Each function that uses the device opens it with OpenPort, works
 * on that descriptor and closes it before returning, so no state lasts between calls. SetRaw
 * applies the loader-style settings, and kSpeeds maps baud numbers to termios codes in both
 * directions.
 */
#include "port.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "console.h"

namespace boardinit {
namespace {

struct Speed {
  int rate;
  speed_t code;
};

// The loader's rates and the marker candidates.
constexpr Speed kSpeeds[] = {
    {1200, B1200},       {2400, B2400},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {3000000, B3000000},
};

// A rate not in kSpeeds, e.g. 14400, gives B0, so SetRaw asks for speed zero instead of failing.
speed_t CodeOf(int rate) {
  for (const Speed& s : kSpeeds) {
    if (s.rate == rate) return s.code;
  }
  return B0;
}

// Gives 0 for a code outside kSpeeds, which ProbeSpeeds prints as "not a table rate".
int RateOf(speed_t code) {
  for (const Speed& s : kSpeeds) {
    if (s.code == code) return s.rate;
  }
  return 0;
}

int OpenPort(const std::string& device) {
  // O_NONBLOCK keeps open from waiting for carrier on a modem line. O_NOCTTY keeps the port from
  // becoming PID 1's controlling terminal.
  const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) Say("port %s: cannot open: %s", device.c_str(), std::strerror(errno));
  return fd;
}

// Raw, 8N1, no flow control, receiver on, modem lines ignored: as the loader sets a line.
bool SetRaw(int fd, int rate) {
  termios settings{};
  if (tcgetattr(fd, &settings) != 0) return false;
  cfmakeraw(&settings);
  // cfmakeraw does not clear CSTOPB or CRTSCTS, so one stop bit and no hardware flow control are
  // forced here.
  settings.c_cflag &= ~static_cast<tcflag_t>(PARENB | CSTOPB | CRTSCTS);
  settings.c_cflag |= CREAD | CLOCAL;
  cfsetospeed(&settings, CodeOf(rate));
  cfsetispeed(&settings, CodeOf(rate));
  // TCSANOW applies the settings at once, without waiting for queued output to drain.
  return tcsetattr(fd, TCSANOW, &settings) == 0;
}

}  // namespace

std::string TtyOfInterface(const std::string& interfaceDir) {
  DIR* handle = opendir(interfaceDir.c_str());
  if (handle == nullptr) return "";
  std::string found;
  // With several ttyUSB entries, the last one readdir returns wins, and readdir gives no set
  // order.
  while (dirent* item = readdir(handle)) {
    if (std::strncmp(item->d_name, "ttyUSB", 6) == 0) found = item->d_name;
  }
  closedir(handle);
  return found;
}

std::string LatencyTimerPath(const std::string& portName) {
  // Only names starting with "ttyUSB" get a path. For "ttyS0" it is empty, and ReadLatencyTimer
  // then returns -1.
  if (portName.rfind("ttyUSB", 0) != 0) return "";
  return "/sys/bus/usb-serial/devices/" + portName + "/latency_timer";
}

int ReadLatencyTimer(const std::string& path) {
  if (path.empty()) return -1;
  // The "e" mode opens with close-on-exec, so the loader started later does not inherit the file.
  FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) return -1;
  int value = -1;
  if (std::fscanf(file, "%d", &value) != 1) value = -1;
  std::fclose(file);
  return value;
}

void ReportPortState(const std::string& device, const char* label) {
  const int fd = OpenPort(device);
  if (fd < 0) return;
  int lines = 0;
  if (ioctl(fd, TIOCMGET, &lines) != 0) {
    Say("modem %s TIOCMGET failed: %s", label, std::strerror(errno));
  } else {
    Say("modem %s TIOCMGET=0x%03x CTS=%d DSR=%d CD=%d RI=%d RTS=%d DTR=%d", label, lines,
        (lines & TIOCM_CTS) != 0, (lines & TIOCM_DSR) != 0, (lines & TIOCM_CD) != 0, (lines & TIOCM_RI) != 0,
        (lines & TIOCM_RTS) != 0, (lines & TIOCM_DTR) != 0);
  }
  serial_struct serial{};
  // A failure here is only reported, and the descriptor is still closed below.
  if (ioctl(fd, TIOCGSERIAL, &serial) != 0) {
    Say("serial %s TIOCGSERIAL failed: %s", label, std::strerror(errno));
  } else {
    Say("serial %s flags=0x%x low_latency=%d baud_base=%d type=%d", label, static_cast<unsigned>(serial.flags),
        (serial.flags & ASYNC_LOW_LATENCY) != 0, serial.baud_base, serial.type);
  }
  close(fd);
}

void ProbeSpeeds(const std::string& device) {
  const int fd = OpenPort(device);
  if (fd < 0) return;
  std::string report;
  // All rates are tried on one descriptor, so the last one set before the close is 3000000.
  for (const Speed& s : kSpeeds) {
    termios settings{};
    const bool set = SetRaw(fd, s.rate) && tcgetattr(fd, &settings) == 0;
    char piece[48];
    // The read-back comes from the termios copy after tcsetattr. It shows 0 when the stored code
    // is not in kSpeeds, and -1 when setting or reading back failed.
    std::snprintf(piece, sizeof piece, " %d->%d", s.rate, set ? RateOf(cfgetospeed(&settings)) : -1);
    report += piece;
  }
  close(fd);
  Say("speeds set->read back (0: not a table rate, -1: refused):%s", report.c_str());
}

void ProbeUnreadAcrossClose(const std::string& device, int rate) {
  int fd = OpenPort(device);
  if (fd < 0) return;
  // The result is ignored, so the probe goes on at whatever rate the line has.
  SetRaw(fd, rate);
  // Emptying both queues here means "before" counts only bytes that arrived during the 800 ms
  // wait.
  tcflush(fd, TCIOFLUSH);
  usleep(800000);
  int before = 0;
  // FIONREAD gives the number of bytes in the input queue. A failing ioctl leaves the count at 0.
  ioctl(fd, FIONREAD, &before);
  close(fd);
  fd = OpenPort(device);
  if (fd < 0) return;
  usleep(20000);
  int after = 0;
  ioctl(fd, FIONREAD, &after);
  unsigned char bytes[8] = {};
  // At most 8 bytes are read, of which the first two are printed in hex. Missing bytes print as
  // 00, and nothing is read when the queue looked empty.
  const ssize_t got = after > 0 ? read(fd, bytes, sizeof bytes) : 0;
  close(fd);
  Say("unread input: %d bytes waiting at close, %d after reopening (first: %02x %02x)", before, after,
      got > 0 ? bytes[0] : 0, got > 1 ? bytes[1] : 0);
}

bool SetLineRate(const std::string& device, int rate) {
  const int fd = OpenPort(device);
  if (fd < 0) return false;
  const bool ok = SetRaw(fd, rate);
  if (!ok) Say("port %s: cannot set %d baud: %s", device.c_str(), rate, std::strerror(errno));
  // Let the driver pass the setting on before the loader's own open changes it again.
  tcdrain(fd);
  close(fd);
  return ok;
}

}  // namespace boardinit
