// Shared fixture for the download tests: fresh state, the scripted port with a virtual clock, a
// chip that answers once the loader has written what it waits for, and frame builders.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "state/upload_state.h"
#include "protocol/checksum.h"
#include "protocol/retry_point.h"
#include "support/child_process.h"
#include "support/bytes.h"
#include "support/fake_port.h"


// Thrown by the test's sleep slot once the virtual clock has run far past any exchange, so a
// loader stuck waiting fails the test instead of hanging it.
struct LoaderHung {};

inline Bytes Zeros(std::size_t n) { return Bytes(n, 0); }

inline Bytes Slice(const Bytes& bytes, std::size_t from, std::size_t count) {
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
               bytes.begin() + static_cast<std::ptrdiff_t>(from + count));
}

inline void PutLe(Bytes& out, std::uint32_t value, int size) {
  for (int i = 0; i < size; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// CRC-8, polynomial 0x07 from 0xFF, computed bitwise here so the tests do not rely on the loader's table.
inline std::uint8_t TestCrc8(const Bytes& bytes) {
  std::uint8_t reg = 0xFF;
  for (std::uint8_t b : bytes) {
    reg ^= b;
    for (int i = 0; i < 8; ++i) reg = static_cast<std::uint8_t>(reg & 0x80 ? (reg << 1) ^ 0x07 : reg << 1);
  }
  return reg;
}

inline Bytes WithCrc8(Bytes frame) {
  frame.push_back(TestCrc8(frame));
  return frame;
}

// Offset protocol, chip to loader.
inline Bytes DataRequest(std::uint16_t length, std::uint32_t offset, std::uint16_t error = 0) {
  Bytes frame{0xA7};
  PutLe(frame, length, 2);
  PutLe(frame, offset, 4);
  PutLe(frame, error, 2);
  return WithCrc8(frame);
}
inline Bytes Announcement(std::uint16_t chipId, std::uint8_t version) {
  Bytes frame{0xAB};
  PutLe(frame, chipId, 2);
  frame.push_back(version);
  return WithCrc8(frame);
}
// Offset protocol, loader to chip.
inline const Bytes kAck{0x7A, 0x92};
inline const Bytes kCrcError{0x7C, 0x80};
inline Bytes Nak(std::uint32_t offset) {
  Bytes frame{0x7B};
  PutLe(frame, offset, 4);
  return WithCrc8(frame);
}

// Length protocol, chip to loader.
inline Bytes LengthRequest(std::uint16_t count, std::uint8_t header = 0xA5) {
  Bytes frame{header};
  PutLe(frame, count, 2);
  PutLe(frame, static_cast<std::uint16_t>(~count), 2);
  return frame;
}
inline const Bytes kLengthAck{0x5A};
inline const Bytes kLengthNak{0xBF};

inline const Bytes kBootBlock{0x07, 0, 0, 0, 0x70, 0, 0, 0, 0, 0, 0, 0, 0x5B, 0x88, 0xF8, 0xBA};

// An image block: header (command, address, payload length; the CRC bytes are not checked by the
// loader, so a recognisable filler stands in for them) and payload.
inline Bytes ImageBlock(std::uint32_t command, const Bytes& payload, std::uint32_t lengthField) {
  Bytes block;
  PutLe(block, command, 4);
  PutLe(block, 0x20000000, 4);
  PutLe(block, lengthField, 4);
  block.insert(block.end(), {0xC1, 0xC2, 0xC3, 0xC4});
  block.insert(block.end(), payload.begin(), payload.end());
  return block;
}
inline Bytes ImageBlock(std::uint32_t command, const Bytes& payload) {
  return ImageBlock(command, payload, static_cast<std::uint32_t>(payload.size()));
}

inline Bytes Pattern(std::size_t n, std::uint8_t seed) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
  return out;
}

class DownloadTest : public testing::Test {
 protected:
  static constexpr std::uint64_t kHungAfterMs = 10000000;

  // One turn of the chip: it sends `chipSends`, then waits until the loader has written
  // `thenAwaits` bytes before its next turn. `onTurn` runs just before the chip sends.
  struct ChipStep {
    Bytes chipSends;
    std::size_t thenAwaits = 0;
    std::function<void()> onTurn = {};
  };

  void SetUp() override {
    UploadState = UploadStateRecord{};
    fw_upload_DisarmRetryPoint();
    InstallFakeServices(&port);
    current_ = this;
    fakeSleepMs_ = ComServices.SleepMs;
    ComServices.SleepMs = SleepOrGiveUp;
    fakeReadChar_ = ComServices.ComReadChar;
    ComServices.ComReadChar = ReadCharOrGiveUp;
    fakeReadChars_ = ComServices.ComReadChars;
    ComServices.ComReadChars = ReadCharsOrGiveUp;
    fakeOpenPort_ = ComServices.ComOpenPort;
    ComServices.ComOpenPort = OpenAndFeed;
    port.nowStepMs = 1;  // busy polls on the clock move on
    fw_upload_Crc8Table();
  }

  void TearDown() override {
    if (UploadState.imageFile != nullptr) std::fclose(UploadState.imageFile);
    UploadState.imageFile = nullptr;
    InstallFakeServices(nullptr);
    fw_upload_DisarmRetryPoint();
    current_ = nullptr;
  }

  void Latch(ProtocolMode mode) {
    UploadState.protocolMode = mode;
    UploadState.modeLatched = 1;
  }

  // A fresh state and port for the next case of a table.
  void ResetForCase() {
    TearDown();
    port = FakePort{};
    SetUp();
  }

  // Writes `image` to a file and opens it into imageFile as the front end does.
  void OpenImage(const Bytes& image) {
    const std::string path = dir.File("image.bin");
    std::FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    if (!image.empty()) {
      ASSERT_EQ(std::fwrite(image.data(), 1, image.size(), out), image.size());
    }
    ASSERT_EQ(std::fclose(out), 0);
    UploadState.imageFile = std::fopen(path.c_str(), "rb");
    ASSERT_NE(UploadState.imageFile, nullptr);
  }

  void PlayChip(std::vector<ChipStep> steps) {
    steps_ = std::move(steps);
    nextStep_ = 0;
    awaiting_ = 0;
    port.onWrite = [this](FakePort&, const std::uint8_t*, std::uint32_t count) {
      awaiting_ -= count < awaiting_ ? count : awaiting_;
      NextTurns();
    };
    NextTurns();
  }

  // Feeds `bytes` once the virtual clock has reached `atMs` (checked whenever the loader pauses).
  void FeedLater(std::uint64_t atMs, Bytes bytes) {
    lateAtMs_ = atMs;
    late_ = std::move(bytes);
  }

  // Feeds `bytes` right after the port's `openNumber`-th opening (counting from 1): the chip
  // speaking at the rate just set.
  void FeedOnOpen(std::size_t openNumber, Bytes bytes) {
    openFeedAt_ = openNumber;
    openFeed_ = std::move(bytes);
  }

  bool ChipFinished() const { return nextStep_ == steps_.size() && awaiting_ == 0; }

  FakePort port;
  TempDir dir;

 private:
  void NextTurns() {
    while (awaiting_ == 0 && nextStep_ < steps_.size()) {
      ChipStep& step = steps_[nextStep_++];
      if (step.onTurn) step.onTurn();
      port.Feed(step.chipSends);
      awaiting_ = step.thenAwaits;
    }
  }

  static std::int32_t SleepOrGiveUp(std::uint32_t ms) {
    DownloadTest& self = *current_;
    if (!self.late_.empty() && self.port.nowMs >= self.lateAtMs_) {
      self.port.Feed(self.late_);
      self.late_.clear();
    }
    if (self.port.nowMs > kHungAfterMs) throw LoaderHung{};
    return current_->fakeSleepMs_(ms);
  }

  // A loader that keeps reading a silent line without pausing would otherwise spin for ever.
  static std::int32_t ReadCharOrGiveUp(std::int32_t fd) {
    if (current_->port.nowMs > kHungAfterMs) throw LoaderHung{};
    return current_->fakeReadChar_(fd);
  }
  static std::int32_t ReadCharsOrGiveUp(std::int32_t fd, std::uint8_t* dest, std::int32_t count) {
    if (current_->port.nowMs > kHungAfterMs) throw LoaderHung{};
    return current_->fakeReadChars_(fd, dest, count);
  }

  static std::int32_t OpenAndFeed(const char* name, std::int32_t baud, std::int32_t a, std::int32_t b,
                                  std::int32_t c, std::uint8_t flow) {
    DownloadTest& self = *current_;
    const std::int32_t handle = self.fakeOpenPort_(name, baud, a, b, c, flow);
    if (self.port.opens.size() == self.openFeedAt_) self.port.Feed(self.openFeed_);
    return handle;
  }

  static inline DownloadTest* current_ = nullptr;
  std::int32_t (*fakeSleepMs_)(std::uint32_t) = nullptr;
  std::int32_t (*fakeReadChar_)(std::int32_t) = nullptr;
  std::int32_t (*fakeReadChars_)(std::int32_t, std::uint8_t*, std::int32_t) = nullptr;
  std::int32_t (*fakeOpenPort_)(const char*, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                                std::uint8_t) = nullptr;
  std::size_t openFeedAt_ = 0;
  Bytes openFeed_;
  std::vector<ChipStep> steps_;
  std::size_t nextStep_ = 0;
  std::size_t awaiting_ = 0;
  std::uint64_t lateAtMs_ = 0;
  Bytes late_;
};

// Standard output of `fn`, byte for byte.
template <typename Fn>
std::string CaptureStdout(Fn fn) {
  testing::internal::CaptureStdout();
  try {
    fn();
  } catch (const LoaderHung&) {
    ADD_FAILURE() << "the loader kept waiting on a silent line";
  }
  return testing::internal::GetCapturedStdout();
}

inline std::string Progress(unsigned sent, long size) {
  char line[64];
  std::snprintf(line, sizeof line, "File downloaded: %8u:%8ld\r", sent, size);
  return line;
}
