// The serial driver's answers that a pseudo-terminal cannot give, and the clock the port's own
// limits run on: its serial settings (low latency), the line speed it really chose, output held
// back by flow control, the modem lines. The services ask through this table so that tests can
// play a USB adapter or a UART with a fixed base clock, a line that holds every byte on virtual
// time, or CTS asserted, not asserted or not reported.
#pragma once

#include <cstdint>
#include <linux/serial.h>
#include <poll.h>
#include <sys/types.h>
#include <termios.h>

struct SerialDriverCallTable {
  int (*GetSerialInfo)(int fd, serial_struct* info);        // TIOCGSERIAL
  int (*SetSerialInfo)(int fd, const serial_struct* info);  // TIOCSSERIAL
  int (*GetLineSettings)(int fd, termios* settings);         // tcgetattr, for the speed read back
  int (*Flush)(int fd, int queue);                           // tcflush, also from a signal handler
  ssize_t (*Write)(int fd, const void* src, size_t count);   // write on the non-blocking port
  int (*Poll)(pollfd* fds, nfds_t count, int timeoutMs);     // poll; with no descriptors, a pause
  int (*OutputQueued)(int fd, int* bytes);                   // TIOCOUTQ: written, not yet sent
  std::int64_t (*NowNs)();                                   // CLOCK_MONOTONIC in nanoseconds
  int (*ModemLines)(int fd, int* lines);                     // TIOCMGET: TIOCM_CTS and the others
  int (*ModemCounters)(int fd, serial_icounter_struct* counts);  // TIOCGICOUNT: changes the driver counted
};

// The system's own calls unless a test has put others in.
extern SerialDriverCallTable SerialDriverCalls;

// The table of the system's own calls.
SerialDriverCallTable fw_upload_SystemSerialDriverCalls();
