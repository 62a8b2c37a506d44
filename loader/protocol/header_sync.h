// Waiting for the chip's header byte, and latching the protocol mode from the first one.
#pragma once

#include <cstdint>

// Reads bytes from UploadState.portFd until one of 0xA5, 0xAA (length-request protocol) or 0xA7,
// 0xAB (offset-request protocol) arrives. Every byte read (0 for a read that timed out) is stored
// in lastHeaderByte, which is set to 0xFF first. The first header byte of the process sets
// protocolMode and modeLatched; later ones leave them alone.
// `timeoutMs` 0 waits without limit; otherwise the wait gives up once more than `timeoutMs` have
// passed (checked after each non-header byte, so it may overrun by one read wait).
// Returns 1 when a header byte arrived, 0 when the limit passed first.
std::int32_t fw_upload_AwaitHeader(std::uint32_t timeoutMs);
