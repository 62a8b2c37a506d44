// Writing a reply that may be longer than the data the loader holds for it.
#pragma once

#include <cstdint>

// Writes `count` bytes to the port: the first min(count, available) from `src`, zeros for the
// rest. A count within `available` is one ComWriteBytes call of exactly those bytes; a count of
// 0 writes nothing.
void fw_upload_WriteZeroPadded(const std::uint8_t* src, std::uint32_t available, std::uint32_t count);
