#include <cstdio>

#include "frontend/frontend.h"
#include "state/run_result.h"
#include "state/upload_state.h"
#include "trace/trace.h"

std::int32_t fw_upload_ReportOutcome(std::int32_t result, std::uint64_t startMs, std::int32_t secondBaudRate) {
  fw_upload_TraceStep("result %d", result);
  if (result != RESULT_OK) {
    std::puts("\nDownload Error");
    std::printf("Error code is %d\n", result);
    fw_upload_CloseAll();
    return result;
  }
  std::puts("\nDownload Complete");
  std::printf("time:%llu\n", static_cast<unsigned long long>(ComServices.NowMs() - startMs));
  return fw_upload_WatchCts(secondBaudRate);
}

std::int32_t fw_upload_WatchCts(std::int32_t secondBaudRate) {
  std::uint64_t endMs = 0;
  const bool shortPause = secondBaudRate != 0 && UploadState.protocolMode == MODE_OFFSET_REQUEST;
  fw_upload_TraceStep("CTS watch: a pause of %d ms, then %d ms of readings", shortPause ? 100 : 500, shortPause ? 1000 : 500);
  if (shortPause) {
    ComServices.SleepMs(100);
    endMs = ComServices.NowMs() + 1000;
  } else {
    ComServices.SleepMs(500);
    endMs = ComServices.NowMs() + 500;
  }
  // CTS before the clock: it is polled at least once after the pause.
  unsigned long readings = 0;
  for (;;) {
    ++readings;
    if (ComServices.ComCtsHigh(UploadState.portFd) == 0) {
      fw_upload_TraceStep("CTS watch: asserted at reading %lu", readings);
      std::puts("CTS is low");
      fw_upload_CloseAll();
      return RESULT_OK;
    }
    if (ComServices.NowMs() >= endMs) break;
  }
  fw_upload_TraceStep("CTS watch: not asserted in %lu readings", readings);
  std::puts("CTS is high");
  std::printf("Error code is %d\n", RESULT_OK);
  fw_upload_CloseAll();
  return RESULT_OK;
}

void fw_upload_CloseAll() {
  if (UploadState.imageFile != nullptr) std::fclose(UploadState.imageFile);
  UploadState.imageFile = nullptr;
}
