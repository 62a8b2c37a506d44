// Looks at the board's serial port the way the loader will use it: modem lines, the serial
// driver's flags, the speeds the driver really takes, what survives a close, and the marker
// rate that tells the chip emulator on the host that the loader is about to start.
#pragma once

#include <string>

namespace boardinit {

// The tty name ("ttyUSB1") of the usb-serial port under a USB interface's sysfs directory
// (/sys/bus/usb/devices/1-2:1.0); empty while there is none.
std::string TtyOfInterface(const std::string& interfaceDir);

// The usb-serial driver's latency timer in sysfs for a port name such as "ttyUSB0" (empty for
// other ports).
std::string LatencyTimerPath(const std::string& portName);
// Its value in ms, or -1 when it cannot be read (no such driver, or the port is gone).
int ReadLatencyTimer(const std::string& path);

// Prints TIOCMGET's word and its lines, and TIOCGSERIAL's flags (ASYNC_LOW_LATENCY), under
// `label` (e.g. "before").
void ReportPortState(const std::string& device, const char* label);

// Sets each of the loader's rates in turn and prints the speed read back after each.
void ProbeSpeeds(const std::string& device);

// Opens the line raw at `rate`, leaves what arrives unread for a while, closes, reopens and
// prints how many bytes were waiting after the reopening.
void ProbeUnreadAcrossClose(const std::string& device, int rate);

// Opens the port, sets it raw at `rate` and closes it again. False (reported) on failure.
bool SetLineRate(const std::string& device, int rate);

}  // namespace boardinit
