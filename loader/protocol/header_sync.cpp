/*
 * Polls the port one byte at a time for a byte that opens a frame of either protocol. The first
 * such byte seen in the process fixes the run's protocol mode. Each header byte's mode is reported
 * to the trace, with a note when it differs from the latched one.
 */
#include "protocol/header_sync.h"

#include "state/upload_state.h"
#include "trace/trace.h"

namespace {

// Mode a header byte selects, or -1 for a byte that is not a header.
const char* ModeName(int mode) { return mode == MODE_OFFSET_REQUEST ? "offset-request" : "length-request"; }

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
      // A later header byte of the other protocol still returns 1, but only the latched mode is
      // kept.
      const bool latchesNow = UploadState.modeLatched == 0;
      if (latchesNow) {
        UploadState.protocolMode = static_cast<std::uint8_t>(mode);
        UploadState.modeLatched = 1;
      }
      if (fw_upload_Tracing()) {
        trace::Header(UploadState.lastHeaderByte, ModeName(mode),
                      latchesNow                         ? ", latched for the run"
                      : mode == UploadState.protocolMode ? ""
                                                         : " (ignored: the run keeps the latched one)");
      }
      return 1;
    }
    // The limit is tested only after a non-header byte, and 1 ms passes between reads.
    if (timeoutMs != 0 && ComServices.NowMs() - start > timeoutMs) {  // strictly greater
      if (fw_upload_Tracing()) {
        trace::NoHeader(timeoutMs, static_cast<unsigned long long>(ComServices.NowMs() - start));
      }
      return 0;
    }
    ComServices.SleepMs(1);
  }
}
