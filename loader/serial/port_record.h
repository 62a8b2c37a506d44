// What the serial services remember about the port between calls: its name and flow control for
// messages, whether the next open is the reopening of the port just closed, and whether the port
// has gone.
//
// A port has gone when the line hung up (a USB adapter unplugged, the other end of a
// pseudo-terminal closed) or the device answers EIO, ENXIO or ENODEV. The run then ends with
// RESULT_PORT_LOST and one line on standard error. Reads, waits, the flush and the reopening end
// it at once; a write only notes the loss, so that a download whose last request has arrived still
// completes, and the next read ends the run once the bytes already read from the port are taken.
#pragma once

#include <cstdint>

#include "state/run_result.h"

// Ends the run with `result` after the line that says why. Must not return.
using PortFailureHandler = void (*)(std::int32_t result);
// The front end's way to end the run; without one, the process exits with the result.
void fw_upload_SetPortFailureHandler(PortFailureHandler handler);
// Calls the handler, or exits with `result` when there is none.
[[noreturn]] void fw_upload_EndRunForPort(std::int32_t result);

// `fd` was opened as port `name`, with RTS/CTS when `flowControl`; `reopening` for the baud-rate
// switch's reopening of the port.
void fw_upload_RecordOpenPort(std::int32_t fd, const char* name, bool flowControl, bool reopening);
// The name of the port last opened, for messages.
const char* fw_upload_PortName();
// Whether the port now open runs RTS/CTS, and whether it was opened by the switch's reopening.
bool fw_upload_PortFlowControl();
bool fw_upload_PortReopened();
// `fd` is being closed on purpose: an open of the same name that follows is a reopening.
void fw_upload_RecordClosePort(std::int32_t fd);
// True when opening `name` now reopens the port the last close let go (the baud-rate switch).
bool fw_upload_IsReopening(const char* name);

// True for the errors that mean the device is gone rather than refusing one request.
bool fw_upload_IsLossError(int err);

// Prints "Lost serial port NAME: REASON" on standard error and ends the run.
[[noreturn]] void fw_upload_EndOnLostPort(int err);
// Notes that a write found the port gone; the run ends at the next read, wait, flush or close.
void fw_upload_NotePortLost(std::int32_t fd, int err);
// Ends the run if a write on `fd` found the port gone.
void fw_upload_EndIfPortLost(std::int32_t fd);
// True when a write on `fd` found the port gone.
bool fw_upload_PortLostNoted(std::int32_t fd);

// Forgets everything above, the handler included (for tests: a fresh process state).
void fw_upload_ForgetPort();
