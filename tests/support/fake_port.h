// A scripted serial port and a virtual clock behind the ComServices table.
//
// Reads take bytes the test fed in; a read that finds too few advances the virtual clock by the
// time the real service would have waited (2000 ms for ComReadChar, 1000 ms for ComReadChars),
// so a 20000 ms time-out costs no real time; a test whose virtual clock passes kFakeTimeLimitMs
// fails with a message (a wait that does not end). Writes are recorded, and `onWrite` lets a
// test play a chip that answers what the loader sent.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "state/upload_state.h"

// Virtual time past which the fake stops a test: no wait of the loader comes near it.
inline constexpr std::uint64_t kFakeTimeLimitMs = 100ull * 3600 * 1000;

struct FakeOpenCall {
  std::string portName;
  std::int32_t baudRate;
  std::uint8_t flowControl;
};

class FakePort {
 public:
  void Feed(const std::vector<std::uint8_t>& bytes) { input.insert(input.end(), bytes.begin(), bytes.end()); }

  std::deque<std::uint8_t> input;          // chip -> loader, not yet read
  std::vector<std::uint8_t> written;       // loader -> chip, in order
  // Called after every write with the bytes just written; may Feed() the chip's answer.
  std::function<void(FakePort&, const std::uint8_t* data, std::uint32_t count)> onWrite;

  std::uint64_t nowMs = 0;
  std::uint64_t nowStepMs = 0;             // added on every NowMs call (for busy polls)
  std::uint64_t lastNowMs = 0;             // what NowMs returned last
  std::uint64_t sleptMs = 0;

  std::vector<std::int32_t> openResults;   // consumed in order; when empty, opens return 3
  std::vector<FakeOpenCall> opens;
  std::vector<std::int32_t> closes;
  int inputFlushes = 0;

  std::vector<std::int32_t> ctsHighResults;  // consumed in order; when empty, CTS stays high (1)
  int ctsPolls = 0;
};

// Fills every ComServices slot with the fake for `port` (null clears the table).
void InstallFakeServices(FakePort* port);
