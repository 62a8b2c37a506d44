#include "serial/serial_linux.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include "state/upload_state.h"
#include "serial/driver_calls.h"
#include "serial/exit_hooks.h"
#include "serial/held_output.h"
#include "serial/low_latency.h"
#include "serial/port_record.h"
#include "serial/port_io.h"
#include "serial/port_trace.h"
#include "serial/report_failure.h"
#include "serial/speed_codes.h"
#include "trace/trace.h"

namespace {

// The group that owns the device node, for the remedy of a permission refused: its name from
// /etc/group, where device groups such as dialout live, or its number. Not through the name
// service: a static build would have to load the C library's shared modules for it. Only a
// message depends on it; empty when the node cannot be looked at, when its group may not both
// read and write it (joining would not help), and for root's group, which no one should join
// for a serial port.
void GroupOf(const char* portName, char* group, std::size_t size) {
  group[0] = '\0';
  struct stat st {};
  if (stat(portName, &st) != 0 || st.st_gid == 0) return;
  if ((st.st_mode & (S_IRGRP | S_IWGRP)) != (S_IRGRP | S_IWGRP)) return;
  std::snprintf(group, size, "%u", static_cast<unsigned>(st.st_gid));
  std::FILE* const groups = std::fopen("/etc/group", "re");
  if (groups == nullptr) return;
  char line[1024];
  while (std::fgets(line, sizeof line, groups) != nullptr) {
    char* const nameEnd = std::strchr(line, ':');
    char* const gidStart = nameEnd != nullptr ? std::strchr(nameEnd + 1, ':') : nullptr;
    if (gidStart == nullptr) continue;
    char* end = nullptr;
    const unsigned long gid = std::strtoul(gidStart + 1, &end, 10);
    if (end == gidStart + 1 || *end != ':' || gid != st.st_gid) continue;
    const std::size_t length = std::min(static_cast<std::size_t>(nameEnd - line), size - 1);
    std::memcpy(group, line, length);
    group[length] = '\0';
    break;
  }
  std::fclose(groups);
}

// After the fixed perror line, one that names the port, the reason and, where permission was
// refused, the group whose members may open it.
void NameTheFailure(const char* portName, const char* what, int err) {
  char group[256];
  if (err == EACCES) GroupOf(portName, group, sizeof group);
  if (err == EACCES && group[0] != '\0') {
    std::fprintf(stderr,
                 "Serial port %s %s: %s; it belongs to group %s: add your user to it "
                 "(sudo usermod -aG %s USER) and log in again\n",
                 portName, what, std::strerror(err), group, group);
  } else {
    std::fprintf(stderr, "Serial port %s %s: %s\n", portName, what, std::strerror(err));
  }
}

// The open failed at `text`'s step with errno set: the fixed perror line, then one that names the
// port and the reason. A device gone at the switch's reopening (an unplugged adapter's node
// disappears) ends the run at once as a lost port; any other failed reopening, such as another
// file in the port's place, fails the switch (download/baud_switch.cpp).
std::int32_t ReportOpenFailure(const char* portName, std::int32_t baudRate, bool reopening, const char* text,
                               const char* what) {
  const int err = errno;
  fw_upload_TracePortOpenFailed(portName, reopening, text, err);
  if (reopening && (fw_upload_IsLossError(err) || err == ENOENT)) fw_upload_EndOnLostPort(err);
  errno = err;
  fw_upload_ReportSystemError(text);
  if (reopening) {
    std::fprintf(stderr, "Serial port %s could not be reopened at %d baud: %s\n", portName, baudRate,
                 std::strerror(err));
  } else {
    NameTheFailure(portName, what, err);
  }
  return INVALID_PORT;
}

std::int32_t FailAndClose(int fd, const char* portName, std::int32_t baudRate, bool reopening, const char* text,
                          const char* what) {
  const int err = errno;
  close(fd);
  errno = err;
  return ReportOpenFailure(portName, baudRate, reopening, text, what);
}

// Another program with the port open would mix its bytes into the exchange; terminal programs
// take the same advisory lock.
LockOutcome TakeLock(int fd, const char* portName) {
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return LockOutcome::Taken;
  if (errno != EWOULDBLOCK) return LockOutcome::NotSupported;  // no locks here: go on
  std::fflush(stdout);
  std::fprintf(stderr, "Serial port %s is in use: another process holds its lock\n", portName);
  return LockOutcome::Refused;
}

// A driver that cannot run at the rate (a 16550 with a 115200 base asked for 3000000) takes the
// setting without complaint and runs at a rate of its own; only reading the speed back tells.
// A speed read back as B0 says nothing: layers that cannot express a rate (qemu-user above
// 460800) report it so, and no driver falls back to hanging up.
bool SpeedTaken(int fd, const char* portName, std::int32_t baudRate, speed_t wanted) {
  if (wanted == B0) return true;
  termios now{};
  if (SerialDriverCalls.GetLineSettings(fd, &now) != 0) return true;
  const speed_t chosen = cfgetospeed(&now);
  if (chosen == wanted || chosen == B0) return true;
  std::fflush(stdout);
  std::fprintf(stderr, "Serial port %s cannot run at %d baud: the driver chose %d\n", portName, baudRate,
               fw_upload_RateOfSpeed(chosen));
  return false;
}

}  // namespace

std::int32_t fw_upload_ComOpenPort_Linux(const char* portName, std::int32_t baudRate, std::int32_t,
                                         std::int32_t, std::int32_t, std::uint8_t flowControl) {
  const bool reopening = fw_upload_IsReopening(portName);
  const int fd = open(portName, O_RDWR | O_NOCTTY);
  if (fd < 0) return ReportOpenFailure(portName, baudRate, reopening, "Can't open serial port", "cannot be opened");
  const LockOutcome lock = TakeLock(fd, portName);
  if (lock == LockOutcome::Refused) {
    fw_upload_TracePortOpenFailed(portName, reopening, "lock refused, another process holds it", 0);
    close(fd);
    // The lock belongs to the open file, so the switch's close gave it up; another program that
    // took it meanwhile ends the run now, rather than after every wait on a port not there.
    if (reopening) fw_upload_EndRunForPort(RESULT_SWITCH_FAILED);
    return INVALID_PORT;
  }

  termios settings{};
  if (tcgetattr(fd, &settings) != 0) {
    return FailAndClose(fd, portName, baudRate, reopening, "Can't get port settings", "cannot be used as a serial port");
  }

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
  if (tcsetattr(fd, TCSANOW, &settings) != 0) {
    return FailAndClose(fd, portName, baudRate, reopening, "Can't set port settings", "cannot be set up");
  }
  tcflush(fd, TCIOFLUSH);

  const speed_t speed = fw_upload_SpeedCode(baudRate);
  cfsetospeed(&settings, speed);  // no separate input speed
  if (tcsetattr(fd, TCSANOW, &settings) != 0) {
    return FailAndClose(fd, portName, baudRate, reopening, "Can't set baud rate", "cannot be set up");
  }

  // At the first open a wrong rate ends the run; at the switch the fallback to the first rate
  // takes care of a chip that cannot follow.
  if (!SpeedTaken(fd, portName, baudRate, speed) && !reopening) {
    fw_upload_TracePortOpenFailed(portName, reopening, "the driver runs the line at another rate", 0);
    close(fd);
    return INVALID_PORT;
  }
  // Writes must not block: a line held by flow control is found out by the write, not waited for.
  // Reads wait in poll first, so the flag changes nothing for them.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  fw_upload_WatchPortOnTheWayOut(fd);
  const LowLatencyOutcome lowLatency = fw_upload_RequestLowLatency(fd);
  fw_upload_ForgetReadAhead(fd);
  fw_upload_ForgetPendingOutput(fd);
  fw_upload_RecordOpenPort(fd, portName, flowControl != 0, reopening);
  fw_upload_WatchOutputOf(fd);
  fw_upload_TracePortOpened(fd, portName, baudRate, flowControl != 0, reopening, lock, lowLatency);
  return fd;
}

std::int32_t fw_upload_ComClosePort_Linux(std::int32_t portFd) {
  if (portFd > PORT_HANDLE_MAX) {
    if (fw_upload_Tracing()) trace::CloseWithNoPort(RESULT_CLOSE_WITHOUT_PORT);
    std::exit(RESULT_CLOSE_WITHOUT_PORT);
  }
  fw_upload_SendPendingOutput();
  fw_upload_EndIfPortLost(portFd);  // a lost port is not reopened
  const int discarded = fw_upload_DrainOrDiscardOutput(portFd);
  const bool latencyGivenBack = fw_upload_RestoreLatency(portFd);
  fw_upload_TracePortClosed(portFd, fw_upload_PortName(), discarded, latencyGivenBack);
  fw_upload_ForgetReadAhead(portFd);
  fw_upload_RecordClosePort(portFd);
  fw_upload_WatchPortOnTheWayOut(-1);
  return close(portFd);
}
