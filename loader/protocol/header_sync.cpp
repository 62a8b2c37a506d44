#include "protocol/header_sync.h"

#include "state/upload_state.h"

namespace {

// Mode a header byte selects, or -1 for a byte that is not a header.
int ModeOfHeader(std::uint8_t byte) {
  switch (byte) {
    case 0xA5:
    case 0xAA:
      return MODE_LENGTH_REQUEST;
    case 0xA7:
    case 0xAB:
      return MODE_OFFSET_REQUEST;
    default:
      return -1;
  }
}

}  // namespace

std::int32_t fw_upload_AwaitHeader(std::uint32_t timeoutMs) {
  UploadState.lastHeaderByte = 0xFF;
  const std::uint64_t start = ComServices.NowMs();
  for (;;) {
    UploadState.lastHeaderByte = static_cast<std::uint8_t>(ComServices.ComReadChar(UploadState.portFd));
    const int mode = ModeOfHeader(UploadState.lastHeaderByte);
    if (mode >= 0) {
      if (UploadState.modeLatched == 0) {
        UploadState.protocolMode = static_cast<std::uint8_t>(mode);
        UploadState.modeLatched = 1;
      }
      return 1;
    }
    if (timeoutMs != 0 && ComServices.NowMs() - start > timeoutMs) return 0;  // strictly greater
    ComServices.SleepMs(1);
  }
}
