// Small helpers the read and write services share.
#pragma once

#include <cstdint>

#include "serial/driver_calls.h"
#include "state/upload_state.h"

inline std::int64_t fw_upload_MonotonicNs() { return SerialDriverCalls.NowNs(); }

// Rounded up: no busy wait at the end of a wait.
inline int fw_upload_CeilMs(std::int64_t ns) { return static_cast<int>((ns + 999999) / 1000000); }

inline bool fw_upload_PortIsOpen(std::int32_t portFd) { return portFd <= PORT_HANDLE_MAX; }

// The port `fd` was just opened or is about to be closed: what was read ahead from it is gone.
void fw_upload_ForgetReadAhead(std::int32_t fd);
