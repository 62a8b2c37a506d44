#include "serial/serial_linux.h"

#include <cstdlib>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "frontend/upload_state.h"
#include "serial/report_failure.h"

namespace {

struct BaudCode {
  std::int32_t rate;
  speed_t code;
};

constexpr BaudCode kBaudCodes[] = {
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {3000000, B3000000},
};

// Any rate outside the table (2000000 among them) gives B0, the hang-up setting; not an error.
constexpr speed_t SpeedCode(std::int32_t rate) {
  for (const BaudCode& entry : kBaudCodes) {
    if (entry.rate == rate) return entry.code;
  }
  return B0;
}

static_assert(SpeedCode(115200) == B115200 && SpeedCode(3000000) == B3000000);
static_assert(SpeedCode(2000000) == B0 && SpeedCode(4800) == B0 && SpeedCode(-1) == B0);

std::int32_t FailAndClose(int fd, const char* text) {
  fw_upload_ReportSystemError(text);
  close(fd);
  return INVALID_PORT;
}

}  // namespace

std::int32_t fw_upload_ComOpenPort_Linux(const char* portName, std::int32_t baudRate, std::int32_t,
                                         std::int32_t, std::int32_t, std::uint8_t flowControl) {
  const int fd = open(portName, O_RDWR | O_NOCTTY);
  if (fd < 0) {
    fw_upload_ReportSystemError("Can't open serial port");
    return INVALID_PORT;
  }

  termios settings{};
  if (tcgetattr(fd, &settings) != 0) return FailAndClose(fd, "Can't get port settings");

  tcflush(fd, TCIOFLUSH);
  cfmakeraw(&settings);
  settings.c_cflag &= ~static_cast<tcflag_t>(PARENB | CSTOPB);
  settings.c_cflag |= CREAD | CLOCAL;
  if (flowControl != 0) {
    settings.c_cflag |= CRTSCTS;
  } else {
    settings.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
  }
  settings.c_cc[VTIME] = 60;
  settings.c_cc[VMIN] = 0;

  // Applied once at the old speed, then again with the new one.
  tcflush(fd, TCIOFLUSH);
  if (tcsetattr(fd, TCSANOW, &settings) != 0) return FailAndClose(fd, "Can't set port settings");
  tcflush(fd, TCIOFLUSH);

  cfsetospeed(&settings, SpeedCode(baudRate));  // no separate input speed
  if (tcsetattr(fd, TCSANOW, &settings) != 0) return FailAndClose(fd, "Can't set baud rate");
  return fd;
}

std::int32_t fw_upload_ComClosePort_Linux(std::int32_t portFd) {
  if (portFd > PORT_HANDLE_MAX) std::exit(-1);
  return close(portFd);
}
