// A serial driver behind the pseudo-terminal, for what a pty cannot show: the low-latency flag
// of a USB adapter and the rate a UART really chose.
#pragma once

#include <cerrno>
#include <cstdio>
#include <map>

#include "serial/driver_calls.h"

struct FakeDriver {
  // What TIOCGSERIAL / TIOCSSERIAL answer: 0, or an errno such as ENOTTY or EINVAL.
  int getError = 0;
  int setError = 0;
  // The driver's flags per descriptor; a descriptor not yet seen starts from `initialFlags`.
  int initialFlags = 0;
  std::map<int, int> flags;
  int sets = 0;
  // The speed read back, when not B0: a UART that ran the line at this rate instead.
  speed_t chosenSpeed = B0;
  // Each set is also written to standard error, so a death test sees what the child restored.
  bool announceSets = false;

  static inline FakeDriver* current = nullptr;

  void Install() {
    current = this;
    SerialDriverCalls = {GetSerialInfo, SetSerialInfo, GetLineSettings, DiscardOutput};
  }
  static void Uninstall() {
    current = nullptr;
    SerialDriverCalls = fw_upload_SystemSerialDriverCalls();
  }
  bool LowLatency(int fd) const {
    const auto it = flags.find(fd);
    return ((it != flags.end() ? it->second : initialFlags) & ASYNC_LOW_LATENCY) != 0;
  }

 private:
  static int Fail(int err) {
    errno = err;
    return -1;
  }
  static int GetSerialInfo(int fd, serial_struct* info) {
    if (current->getError != 0) return Fail(current->getError);
    *info = serial_struct{};
    const auto it = current->flags.find(fd);
    info->flags = it != current->flags.end() ? it->second : current->initialFlags;
    return 0;
  }
  static int SetSerialInfo(int fd, const serial_struct* info) {
    if (current->setError != 0) return Fail(current->setError);
    current->flags[fd] = info->flags;
    ++current->sets;
    if (current->announceSets) {
      std::fprintf(stderr, "driver: low latency %s\n", (info->flags & ASYNC_LOW_LATENCY) != 0 ? "on" : "off");
    }
    return 0;
  }
  static int DiscardOutput(int) {
    if (current->announceSets) std::fputs("driver: output discarded\n", stderr);
    return 0;
  }
  static int GetLineSettings(int fd, termios* settings) {
    const int result = tcgetattr(fd, settings);
    if (result == 0 && current->chosenSpeed != B0) cfsetospeed(settings, current->chosenSpeed);
    return result;
  }
};
