#include "serial/serial_linux.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include "state/upload_state.h"
#include "serial/driver_calls.h"
#include "serial/exit_hooks.h"
#include "serial/held_output.h"
#include "serial/low_latency.h"
#include "serial/port_record.h"
#include "serial/port_trace.h"
#include "serial/report_failure.h"
#include "trace/trace.h"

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

// Rates a driver may fall back to, for naming what it chose.
constexpr BaudCode kOtherCodes[] = {
    {50, B50},     {75, B75},     {110, B110},   {134, B134},       {150, B150},
    {200, B200},   {300, B300},   {600, B600},   {1200, B1200},     {1800, B1800},
    {2400, B2400}, {4800, B4800}, {2000000, B2000000}, {2500000, B2500000},
    {3500000, B3500000}, {4000000, B4000000},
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

// The rate of a speed constant, 0 when it has none.
std::int32_t RateOf(speed_t code) {
  for (const BaudCode& entry : kBaudCodes) {
    if (entry.code == code) return entry.rate;
  }
  for (const BaudCode& entry : kOtherCodes) {
    if (entry.code == code) return entry.rate;
  }
  return 0;
}

// A reopening that fails because the device has gone ends the run: the port was lost during the
// switch, and carrying on would only wait out every time-out on a port that is not there.
// ENOENT counts too: an unplugged adapter's device node disappears.
void EndIfGoneWhileReopening(bool reopening, int err) {
  if (reopening && (fw_upload_IsLossError(err) || err == ENOENT)) fw_upload_EndOnLostPort(err);
}

std::int32_t FailAndClose(int fd, const char* portName, bool reopening, const char* text) {
  const int err = errno;
  fw_upload_TracePortOpenFailed(portName, reopening, text, err);
  close(fd);
  EndIfGoneWhileReopening(reopening, err);
  errno = err;
  fw_upload_ReportSystemError(text);
  return INVALID_PORT;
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
               RateOf(chosen));
  return false;
}

}  // namespace

std::int32_t fw_upload_ComOpenPort_Linux(const char* portName, std::int32_t baudRate, std::int32_t,
                                         std::int32_t, std::int32_t, std::uint8_t flowControl) {
  const bool reopening = fw_upload_IsReopening(portName);
  const int fd = open(portName, O_RDWR | O_NOCTTY);
  if (fd < 0) {
    fw_upload_TracePortOpenFailed(portName, reopening, "Can't open serial port", errno);
    EndIfGoneWhileReopening(reopening, errno);
    fw_upload_ReportSystemError("Can't open serial port");
    return INVALID_PORT;
  }
  const LockOutcome lock = TakeLock(fd, portName);
  if (lock == LockOutcome::Refused) {
    fw_upload_TracePortOpenFailed(portName, reopening, "lock refused: another process holds it", 0);
    close(fd);
    // The lock belongs to the open file, so the switch's close gave it up; another program that
    // took it meanwhile ends the run now, rather than after every wait on a port not there.
    if (reopening) fw_upload_EndRunForPort(RESULT_SWITCH_FAILED);
    return INVALID_PORT;
  }

  termios settings{};
  if (tcgetattr(fd, &settings) != 0) return FailAndClose(fd, portName, reopening, "Can't get port settings");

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
  if (tcsetattr(fd, TCSANOW, &settings) != 0) return FailAndClose(fd, portName, reopening, "Can't set port settings");
  tcflush(fd, TCIOFLUSH);

  const speed_t speed = SpeedCode(baudRate);
  cfsetospeed(&settings, speed);  // no separate input speed
  if (tcsetattr(fd, TCSANOW, &settings) != 0) return FailAndClose(fd, portName, reopening, "Can't set baud rate");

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
  fw_upload_RecordOpenPort(fd, portName, flowControl != 0, reopening);
  fw_upload_WatchOutputOf(fd);
  fw_upload_TracePortOpened(fd, portName, baudRate, flowControl != 0, reopening, lock, lowLatency);
  return fd;
}

std::int32_t fw_upload_ComClosePort_Linux(std::int32_t portFd) {
  if (portFd > PORT_HANDLE_MAX) {
    if (fw_upload_Tracing()) fw_upload_TraceStep("close with no port open: the process ends with 255");
    std::exit(-1);
  }
  fw_upload_EndIfPortLost(portFd);  // a lost port is not reopened
  const int discarded = fw_upload_DrainOrDiscardOutput(portFd);
  const bool latencyGivenBack = fw_upload_RestoreLatency(portFd);
  fw_upload_TracePortClosed(portFd, fw_upload_PortName(), discarded, latencyGivenBack);
  fw_upload_RecordClosePort(portFd);
  fw_upload_WatchPortOnTheWayOut(-1);
  return close(portFd);
}
