// A scripted loader on the slave side of the chip's pseudo-terminal: the test reads the chip's
// frames and answers them, or sets the line up as a loader (or a UART in front of one) would.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "chipsim/image.h"
#include "chipsim/session.h"

using Bytes = std::vector<std::uint8_t>;

class ScriptedLoader : public testing::Test {
 protected:
  void Start(const chipsim::Options& options) {
    chip_ = std::make_unique<chipsim::Session>(options);
    port_ = chip_->Open();
    ASSERT_FALSE(port_.empty()) << chip_->error();
    fd_ = open(port_.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd_, 0);
    runner_ = std::thread([this] { report_ = chip_->Run(chipsim::MonotonicMs() + 10000, [this] { return stop_.load(); }); });
  }

  void TearDown() override { Finish(); }

  // Ends the chip's run and closes the loader's end, so that the next Start begins afresh.
  void Finish() {
    stop_ = true;
    if (runner_.joinable()) runner_.join();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    stop_ = false;
  }

  void MakeRaw(speed_t speed) {
    termios settings{};
    ASSERT_EQ(0, tcgetattr(fd_, &settings));
    cfmakeraw(&settings);
    cfsetospeed(&settings, speed);
    ASSERT_EQ(0, tcsetattr(fd_, TCSANOW, &settings));
  }

  Bytes ReadFrame(std::size_t count, int timeoutMs = 2000) {
    Bytes frame;
    const std::uint64_t until = chipsim::MonotonicMs() + static_cast<std::uint64_t>(timeoutMs);
    while (frame.size() < count && chipsim::MonotonicMs() < until) {
      pollfd wait{fd_, POLLIN, 0};
      if (poll(&wait, 1, 10) <= 0) continue;
      std::uint8_t byte = 0;
      if (read(fd_, &byte, 1) == 1) frame.push_back(byte);
    }
    return frame;
  }

  void Send(const Bytes& bytes) { ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(fd_, bytes.data(), bytes.size())); }

  static Bytes Header(std::uint32_t command, std::uint32_t address, std::uint32_t length) {
    Bytes header(16);
    chipsim::MakeHeader(header.data(), command, address, length);
    return header;
  }

  static Bytes Joined(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  // Ends a length-request run: an entry block of length 0 answers the header request, and the
  // chip's request for nothing more is acknowledged. Returns the block, which the chip now holds.
  Bytes EndLengthRunWithAnEntryBlock() {
    const Bytes ack = {0x5A};
    const Bytes entry = Header(chipsim::kCmdEntry, 0, 0);
    Send(Joined(ack, entry));
    EXPECT_EQ((Bytes{0xA5, 0x00, 0x00, 0xFF, 0xFF}), ReadFrame(5));
    Send(ack);
    runner_.join();
    return entry;
  }

  std::unique_ptr<chipsim::Session> chip_;
  std::string port_;
  int fd_ = -1;
  std::thread runner_;
  chipsim::Report report_;
  std::atomic<bool> stop_{false};
};
