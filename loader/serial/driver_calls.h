// The serial driver's answers that a pseudo-terminal cannot give: its serial settings (low
// latency), the line speed it really chose, and output held back by flow control. The services ask through this table so that tests
// can play a USB adapter or a UART with a fixed base clock.
#pragma once

#include <linux/serial.h>
#include <termios.h>

struct SerialDriverCallTable {
  int (*GetSerialInfo)(int fd, serial_struct* info);        // TIOCGSERIAL
  int (*SetSerialInfo)(int fd, const serial_struct* info);  // TIOCSSERIAL
  int (*GetLineSettings)(int fd, termios* settings);         // tcgetattr, for the speed read back
  int (*DiscardOutput)(int fd);                              // tcflush TCOFLUSH, from a signal handler
};

// The system's own calls unless a test has put others in.
extern SerialDriverCallTable SerialDriverCalls;

// The table of the system's own calls.
SerialDriverCallTable fw_upload_SystemSerialDriverCalls();
