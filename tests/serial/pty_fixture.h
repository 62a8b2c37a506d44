// A pseudo-terminal whose slave side plays the serial device for the Linux port services.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "state/upload_state.h"
#include "serial/serial_linux.h"

// Opens a master and holds a slave descriptor of its own, so the master never reads EIO while
// the port under test is closed and reopened.
struct Pty {
  int master = -1;
  int hold = -1;
  std::string slavePath;

  bool Open() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return false;
    const char* name = ptsname(master);
    if (name == nullptr) return false;
    slavePath = name;
    hold = open(name, O_RDWR | O_NOCTTY);
    return hold >= 0;
  }
  ~Pty() {
    if (hold >= 0) close(hold);
    if (master >= 0) close(master);
  }
  void Send(const std::vector<std::uint8_t>& bytes) const {
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(master, bytes.data(), bytes.size()));
  }
  // What the master receives within waitMs of quiet.
  std::vector<std::uint8_t> Drain(int waitMs = 200) const {
    std::vector<std::uint8_t> got;
    pollfd entry{master, POLLIN, 0};
    while (poll(&entry, 1, waitMs) > 0) {
      std::uint8_t chunk[4096];
      const ssize_t n = read(master, chunk, sizeof chunk);
      if (n <= 0) break;
      got.insert(got.end(), chunk, chunk + n);
    }
    return got;
  }
};

inline std::int64_t ElapsedMs(const timespec& since) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - since.tv_sec) * 1000 + (now.tv_nsec - since.tv_nsec) / 1000000;
}

inline timespec StartClock() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

// The slave opened through the service under test at 115200 baud, no flow control.
class PtyPortTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!pty_.Open()) GTEST_SKIP() << "no pseudo-terminal available";
    port_ = fw_upload_ComOpenPort_Linux(pty_.slavePath.c_str(), 115200, 0, 1, 8, 0);
    ASSERT_LE(port_, PORT_HANDLE_MAX);
  }
  void TearDown() override {
    if (port_ >= 0 && port_ <= PORT_HANDLE_MAX) close(port_);
  }

  Pty pty_;
  std::int32_t port_ = INVALID_PORT;
};
