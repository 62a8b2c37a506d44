// Moving the link to a second baud rate with the chip's boot loader.
#pragma once

#include <cstdint>

// Checks the rate (115200 or 3000000), serves the chip the 68-byte switch command in the latched
// protocol, reopens the port at `secondBaudRate` with flow control on and waits up to 20000 ms for
// the chip there; on silence falls back once to `baudRate` without flow control and repeats.
// `requestPending`: synchronisation ended on a data request that is still unanswered (offset
// protocol); it is served first. Writes switchHeader, portFd and (offset protocol) switchConsumed.
// Returns RESULT_OK when the download goes on, RESULT_SWITCH_FAILED for an unsupported rate or a
// chip silent after the fallback.
std::int32_t fw_upload_SwitchBaudRate(const char* comPort, std::int32_t baudRate, std::int32_t secondBaudRate,
                                      bool requestPending);
