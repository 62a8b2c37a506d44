// Small helpers the read and write services share.
#pragma once

#include <cstdint>

#include "serial/driver_calls.h"
#include "state/upload_state.h"
#include "trace/monotonic_clock.h"

// The clock of the port's own limits, through the driver seam.
inline std::int64_t fw_upload_MonotonicNs() { return SerialDriverCalls.NowNs(); }

inline bool fw_upload_PortIsOpen(std::int32_t portFd) { return portFd <= PORT_HANDLE_MAX; }

// The port `fd` was just opened or is about to be closed: what was read ahead from it is gone.
void fw_upload_ForgetReadAhead(std::int32_t fd);

// Sends what the writes have held back (see fw_upload_ComWriteBytes_Linux). Every service that
// reads, waits, sleeps, flushes or closes calls it first, and so does the way out.
void fw_upload_SendPendingOutput();

// `fd` has just been opened: what was held for a descriptor of that number, closed some other
// way than through the services, is not for this port.
void fw_upload_ForgetPendingOutput(std::int32_t fd);
