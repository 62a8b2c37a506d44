// Serving the image to the chip's requests: the last phase of a download.
#pragma once

#include <cstdint>

// Serves the chip's requests from `imageBuffer` (UploadState.imageSize bytes) in the latched
// protocol, printing a progress line after every block or request. A pass abandoned by a protocol
// reader (RetryUnwind) ends and the next one starts with a header wait; no field is reset.
// `skipFirstHeaderWait`: the switch phase already consumed the header byte of the first request.
// Expects bytesSent set to 0 by the caller. Returns RESULT_OK when the chip's requests ended normally,
// RESULT_CHIP_SILENT when no header byte came within 20000 ms.
std::int32_t fw_upload_TransferImage(const std::uint8_t* imageBuffer, bool skipFirstHeaderWait);
