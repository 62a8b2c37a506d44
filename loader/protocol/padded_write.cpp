/*
 * Writes a reply of a requested length to the upload port: first the bytes the caller holds, then
 * zeros from a static buffer, sent in chunks of at most 4096 bytes.
 */
#include "protocol/padded_write.h"

#include "state/upload_state.h"
#include "trace/trace.h"

namespace {

// Static source of padding, so padding costs no allocation.
constexpr std::uint32_t ZERO_CHUNK = 4096;
const std::uint8_t zeroChunk[ZERO_CHUNK] = {};

}  // namespace

void fw_upload_WriteZeroPadded(const std::uint8_t* src, std::uint32_t available, std::uint32_t count) {
  if (count == 0) return;
  if (count <= available) {
    ComServices.ComWriteBytes(UploadState.portFd, src, count);
    return;
  }
  if (available != 0) ComServices.ComWriteBytes(UploadState.portFd, src, available);
  if (fw_upload_Tracing()) trace::ZeroPadding(count - available);
  // Example: count 10000 with 1000 available sends the 1000 source bytes, then zero writes of
  // 4096, 4096 and 1808.
  for (std::uint32_t left = count - available; left != 0;) {
    const std::uint32_t chunk = left < ZERO_CHUNK ? left : ZERO_CHUNK;
    ComServices.ComWriteBytes(UploadState.portFd, zeroChunk, chunk);
    left -= chunk;
  }
}
