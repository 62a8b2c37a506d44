#include "serial/driver_calls.h"

#include <sys/ioctl.h>

namespace {

int SystemGetSerialInfo(int fd, serial_struct* info) { return ioctl(fd, TIOCGSERIAL, info); }

int SystemSetSerialInfo(int fd, const serial_struct* info) { return ioctl(fd, TIOCSSERIAL, info); }

int SystemGetLineSettings(int fd, termios* settings) { return tcgetattr(fd, settings); }

int SystemDiscardOutput(int fd) { return tcflush(fd, TCOFLUSH); }

}  // namespace

SerialDriverCallTable fw_upload_SystemSerialDriverCalls() {
  return {SystemGetSerialInfo, SystemSetSerialInfo, SystemGetLineSettings, SystemDiscardOutput};
}

SerialDriverCallTable SerialDriverCalls = fw_upload_SystemSerialDriverCalls();
