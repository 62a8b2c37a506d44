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

// Progress for a log rather than a terminal (TARNSTEP_PROGRESS=lines): each line ends in a
// newline instead of a carriage return, and a line follows the last one printed only once a
// second has passed on the ComServices clock; the last line held back is printed when the
// transfer ends. Off, every block or request prints its line as the terminal wants it.
void fw_upload_ProgressInLines(bool on);

// Prints the progress line held back, if any: the state the transfer ended in. Called on every
// way out of the transfer (fw_upload_TransferImage itself, and a lost or held port).
void fw_upload_EndProgress();
