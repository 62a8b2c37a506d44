// What the trace says about the port itself: each open and close, with what the driver made of
// the settings asked for.
#pragma once

#include <cstdint>

#include "serial/low_latency.h"

enum class LockOutcome { Taken, NotSupported, Refused };

// The port is open and set: the rate asked for and the one read back, flow control, the lock,
// low latency before and after, and the modem lines where the driver gives them.
void fw_upload_TracePortOpened(int fd, const char* name, std::int32_t baudRate, bool flowControl, bool reopening,
                               LockOutcome lock, LowLatencyOutcome lowLatency);

// The open failed at `step` (the text printed with it) with `err`.
void fw_upload_TracePortOpenFailed(const char* name, bool reopening, const char* step, int err);

// The port is closed: what was discarded of held output, whether low latency was given back.
void fw_upload_TracePortClosed(int fd, const char* name, int discarded, bool latencyGivenBack);
