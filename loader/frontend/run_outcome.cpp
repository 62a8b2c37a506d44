#include <cstdio>

#include "frontend/frontend.h"
#include "state/run_result.h"
#include "state/upload_state.h"
#include "trace/trace.h"

std::int32_t fw_upload_ReportOutcome(std::int32_t result, std::uint64_t startMs, std::int32_t secondBaudRate) {
  trace::Result(result);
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
  trace::CtsWatch(shortPause ? 100 : 500, shortPause ? 1000 : 500);
  if (shortPause) {
    ComServices.SleepMs(100);
    endMs = ComServices.NowMs() + 1000;
  } else {
    ComServices.SleepMs(500);
    endMs = ComServices.NowMs() + 500;
  }
  // CTS before the clock: it is read at least once after the pause. Then the rest of the window
  // is a wait for CTS, which sleeps between its looks rather than reading the line in a loop.
  unsigned long readings = 1;
  bool asserted = ComServices.ComCtsHigh(UploadState.portFd) == 0;
  if (!asserted) {
    const std::uint64_t nowMs = ComServices.NowMs();
    if (nowMs < endMs) {
      ++readings;
      asserted = ComServices.ComWaitCts(UploadState.portFd, static_cast<std::uint32_t>(endMs - nowMs)) == 0;
    }
  }
  if (asserted) {
    trace::CtsAsserted(readings);
    std::puts("CTS is low");
    fw_upload_CloseAll();
    return RESULT_OK;
  }
  trace::CtsNotAsserted(readings);
  std::puts("CTS is high");
  std::printf("Error code is %d\n", RESULT_OK);
  fw_upload_CloseAll();
  return RESULT_OK;
}

void fw_upload_CloseAll() {
  if (UploadState.imageFile != nullptr) std::fclose(UploadState.imageFile);
  UploadState.imageFile = nullptr;
}
