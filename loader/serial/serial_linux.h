// Linux implementations of the ComServices slots: the serial port, the monotonic clock and sleeping.
//
// fw_upload_InstallLinuxServices stores these in ComServices; the rest of the loader reaches them
// only through the table. The handle is the caller's portFd; what a read took ahead and what writes hold
// back belong to that port and go with its close.
// A handle above PORT_HANDLE_MAX means no port is open; the services then touch no descriptor.
#pragma once

#include <cstdint>

// Opens portName read/write (not as controlling terminal) and sets it raw, 8N1, receiver on, modem
// lines ignored, RTS/CTS when flowControl is nonzero, VMIN 0 / VTIME 60, output speed from the
// 14-rate table (B0 for any other rate). arg0..arg2 are ignored. Returns the descriptor, or
// INVALID_PORT after a perror line on stderr.
std::int32_t fw_upload_ComOpenPort_Linux(const char* portName, std::int32_t baudRate, std::int32_t arg0,
                                         std::int32_t arg1, std::int32_t arg2, std::uint8_t flowControl);

// Returns the close() result; a handle above PORT_HANDLE_MAX ends the process with
// RESULT_CLOSE_WITHOUT_PORT.
std::int32_t fw_upload_ComClosePort_Linux(std::int32_t portFd);

// Waits up to 2 s for one byte. Returns it (0..255), or 0 on time-out or failure.
std::int32_t fw_upload_ComReadChar_Linux(std::int32_t portFd);

// Reads count bytes into dest within one 1-second budget for the whole call. Returns count when
// all arrived, else 0; the bytes that did arrive stand at the start of dest, the rest is untouched.
std::int32_t fw_upload_ComReadChars_Linux(std::int32_t portFd, std::uint8_t* dest, std::int32_t count);

// Returns 1 when the byte was written (or held to go out with the next ones), else 0.
std::int32_t fw_upload_ComWriteByte_Linux(std::int32_t portFd, std::uint8_t byte);

// Writes all count bytes, resuming after short writes. Returns 1 when all went out, else 0.
// Untraced, writes of up to 8 KiB in all that follow one another are held and sent in one go
// before the next read, wait, sleep, flush, close or exit, and then return 1: a failure of that
// send is noted as a failed write's would be (a lost port ends the next read).
std::int32_t fw_upload_ComWriteBytes_Linux(std::int32_t portFd, const std::uint8_t* src, std::uint32_t count);

// Returns the number of received bytes waiting to be read (0 when the query fails).
std::int32_t fw_upload_ComPendingBytes_Linux(std::int32_t portFd);

// Discards received, unread input. Returns the tcflush result (0 or -1).
std::int32_t fw_upload_ComFlushInput_Linux(std::int32_t portFd);

// Returns 1 when CTS is not asserted (also when the status cannot be read), 0 when it is.
std::int32_t fw_upload_ComCtsHigh_Linux(std::int32_t portFd);

// Waits up to timeoutMs for CTS to be asserted, looking every 10 ms and sleeping in between, with
// the driver's counters (TIOCGICOUNT), where it keeps them, telling a pulse too short to be seen
// on the line. Returns 0 as soon as CTS is or was asserted during the wait, 1 when it was not by
// the end (also when it cannot be read).
std::int32_t fw_upload_ComWaitCts_Linux(std::int32_t portFd, std::uint32_t timeoutMs);

// Sleeps ms milliseconds, resuming after signals. Returns 0.
std::int32_t fw_upload_SleepMs_Linux(std::uint32_t ms);

// Milliseconds of the monotonic clock; only differences mean anything.
std::uint64_t fw_upload_NowMs_Linux();
