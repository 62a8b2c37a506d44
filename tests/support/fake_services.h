// The one way a fake goes behind the ComServices table, for the unit tests' scripted port and the
// fuzz harnesses' port alike: `Fake` has a static function named after each slot, so that a fake
// that leaves a slot out does not build.
#pragma once

#include "state/upload_state.h"

template <typename Fake>
void InstallServicesOf() {
  ComServices = ComServiceTable{
      .NowMs = Fake::NowMs,
      .SleepMs = Fake::SleepMs,
      .ComOpenPort = Fake::ComOpenPort,
      .ComClosePort = Fake::ComClosePort,
      .ComReadChar = Fake::ComReadChar,
      .ComReadChars = Fake::ComReadChars,
      .ComPendingBytes = Fake::ComPendingBytes,
      .ComFlushInput = Fake::ComFlushInput,
      .ComWriteByte = Fake::ComWriteByte,
      .ComWriteBytes = Fake::ComWriteBytes,
      .ComCtsHigh = Fake::ComCtsHigh,
      .ComWaitCts = Fake::ComWaitCts,
  };
}
