// One whole download: open the port, synchronise, optionally switch the baud rate, load the
// image and serve the chip's requests.
#pragma once

#include <cstdint>

// Returns RESULT_OK for a complete download, otherwise the failure's result (state/run_result.h).
std::int32_t fw_upload_RunDownload(const char* comPort, std::int32_t baudRate,
                                   std::uint32_t flowControl, std::int32_t secondBaudRate);
