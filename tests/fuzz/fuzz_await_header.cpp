// Header synchronisation: fw_upload_AwaitHeader over any byte stream with any time limit.
//
// Input: byte 0 options, bytes 1-4 a time limit, then the chip's stream (segments, fuzz_port.h).
// Options: bits 0-1 the limit (none, 100 ms, 20000 ms, bytes 1-4); bit 2 a mode already latched
// (bit 3: the offset-request mode) before the first wait.
#include <cstdint>

#include "state/upload_state.h"
#include "fuzz_port.h"
#include "protocol/header_sync.h"

namespace {

constexpr int kMaxWaits = 4096;

int ModeOf(std::uint8_t byte) {
  if (byte == 0xA5 || byte == 0xAA) return MODE_LENGTH_REQUEST;
  if (byte == 0xA7 || byte == 0xAB) return MODE_OFFSET_REQUEST;
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::uint32_t options = fuzz_port::TakeLe(&data, &size, 1);
  const std::uint32_t anyLimit = fuzz_port::TakeLe(&data, &size, 4);
  const std::uint32_t limits[4] = {0, 100, 20000, anyLimit};
  const std::uint32_t limit = limits[options & 3];

  UploadState = UploadStateRecord{};
  UploadState.portFd = fuzz_port::kPortHandle;
  fuzz_port::Begin(data, size);
  int latched = -1;
  if ((options & 4) != 0) {
    latched = (options & 8) != 0 ? MODE_OFFSET_REQUEST : MODE_LENGTH_REQUEST;
    UploadState.protocolMode = static_cast<std::uint8_t>(latched);
    UploadState.modeLatched = 1;
  }

  try {
    for (int wait = 0; wait < kMaxWaits; ++wait) {
      const std::uint64_t start = fuzz_port::NowMs();
      const std::int32_t got = fw_upload_AwaitHeader(limit);
      if (got == 1) {
        const int mode = ModeOf(UploadState.lastHeaderByte);
        if (mode < 0) FuzzFail("AwaitHeader accepted a byte that is not a header");
        if (latched < 0) latched = mode;
      } else if (got == 0) {
        if (limit == 0) FuzzFail("AwaitHeader gave up without a limit");
        if (fuzz_port::NowMs() - start <= limit) FuzzFail("AwaitHeader gave up before its limit");
        if (ModeOf(UploadState.lastHeaderByte) >= 0) FuzzFail("AwaitHeader gave up on a header byte");
      } else {
        FuzzFail("AwaitHeader returned neither 0 nor 1");
      }
      if (latched >= 0 && (UploadState.modeLatched != 1 || UploadState.protocolMode != latched)) {
        FuzzFail("the protocol mode is not the one the first header byte latched");
      }
      if (latched < 0 && UploadState.modeLatched != 0) FuzzFail("a mode latched without a header byte");
    }
  } catch (const FuzzInputExhausted&) {
    // The chip's stream ran out while the loader waited.
  }
  return 0;
}
