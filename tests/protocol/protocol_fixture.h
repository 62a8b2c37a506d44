// Shared fixture for the boot protocol tests: fresh state, the scripted port, and a chip that
// answers what the loader wrote.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "state/upload_state.h"
#include "protocol/checksum.h"
#include "protocol/retry_point.h"
#include "support/bytes.h"
#include "support/fake_port.h"


// Thrown by the test's sleep slot when the loader has waited on a silent line for far longer than
// any exchange needs, so a loader stuck waiting fails the test instead of hanging it.
struct ChipWentSilent {};

class ProtocolTest : public testing::Test {
 protected:
  static constexpr std::uint64_t kSilenceLimitMs = 1000000;

  // One turn of the chip: once the loader has written `loaderSends` (after everything the earlier
  // steps expected), the chip sends `chipAnswers`.
  struct Step {
    Bytes loaderSends;
    Bytes chipAnswers;
  };

  void SetUp() override {
    UploadState = UploadStateRecord{};
    UploadState.portFd = 3;
    InstallFakeServices(&port);
    fakeReadChar_ = ComServices.ComReadChar;
    fakeSleepMs_ = ComServices.SleepMs;
    current_ = this;
    ComServices.ComReadChar = ReadCharWithLaterInput;
    ComServices.SleepMs = SleepOrGiveUp;
    fw_upload_DisarmRetryPoint();
    fw_upload_Crc8Table();
  }

  void TearDown() override {
    fw_upload_DisarmRetryPoint();
    InstallFakeServices(nullptr);
    current_ = nullptr;
  }

  // Installs the chip's script and returns everything the loader is expected to write.
  Bytes PlayChip(std::vector<Step> steps) {
    script_ = std::move(steps);
    nextStep_ = 0;
    threshold_ = script_.empty() ? 0 : script_[0].loaderSends.size();
    port.onWrite = [this](FakePort& p, const std::uint8_t*, std::uint32_t) {
      while (nextStep_ < script_.size() && p.written.size() >= threshold_) {
        p.Feed(script_[nextStep_].chipAnswers);
        ++nextStep_;
        if (nextStep_ < script_.size()) threshold_ += script_[nextStep_].loaderSends.size();
      }
    };
    Bytes expected;
    for (const Step& s : script_) expected.insert(expected.end(), s.loaderSends.begin(), s.loaderSends.end());
    return expected;
  }

  FakePort port;
  // Chunks the chip sends on its own, one each time the loader finds the line empty.
  std::deque<Bytes> later;

 private:
  static std::int32_t ReadCharWithLaterInput(std::int32_t fd) {
    if (current_->port.input.empty() && !current_->later.empty()) {
      current_->port.Feed(current_->later.front());
      current_->later.pop_front();
    }
    return current_->fakeReadChar_(fd);
  }

  static std::int32_t SleepOrGiveUp(std::uint32_t ms) {
    if (current_->port.nowMs > kSilenceLimitMs) throw ChipWentSilent{};
    return current_->fakeSleepMs_(ms);
  }

  static inline ProtocolTest* current_ = nullptr;
  std::int32_t (*fakeReadChar_)(std::int32_t) = nullptr;
  std::int32_t (*fakeSleepMs_)(std::uint32_t) = nullptr;
  std::vector<Step> script_;
  std::size_t nextStep_ = 0;
  std::size_t threshold_ = 0;
};
