// The length-request exchange: fw_upload_ReadLengthRequest, then fw_upload_SendBlock serving an
// arbitrary block to whatever the chip asks, block after block as the transfer loop does.
//
// Input: byte 0 options, bytes 1-2 block size (little-endian, cut to what is left), bytes 3-4 a
// first requested count, the block bytes, then the chip's stream (segments, fuzz_port.h).
// Options: bits 0-1 the header byte already read (0xA5, 0xAA, 0xA7, 0x00); bit 2 an image file is
// passed; bit 3 the retry point is armed; bit 4 endBlock; bit 5 moreData; bit 6 single-shot;
// bit 7 the first SendBlock gets the count from bytes 3-4 instead of the request read.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "state/upload_state.h"
#include "fuzz_port.h"
#include "protocol/checksum.h"
#include "protocol/length_request.h"
#include "protocol/retry_point.h"

namespace {

constexpr std::uint8_t kHeaderBytes[4] = {0xA5, 0xAA, 0xA7, 0x00};
// SendBlock returns at the chip's next header request; serving that many blocks is plenty.
constexpr int kMaxBlocks = 64;

// Only whether the file is null matters to the reader; it is never touched.
std::FILE* AnyFile() {
  static std::FILE* const file = std::fopen("/dev/null", "rb");
  if (file == nullptr) FuzzFail("cannot open /dev/null");
  return file;
}

void ServeBlocks(std::uint16_t requested, const std::uint8_t* block, std::uint32_t blockSize,
                 std::uint32_t options) {
  const std::uint8_t singleShot = (options & 0x40) != 0 ? 1 : 0;
  for (int i = 0; i < kMaxBlocks; ++i) {
    UploadState.endBlock = (options & 0x10) != 0 ? 1 : 0;
    UploadState.moreData = (options & 0x20) != 0 ? 1 : 0;
    requested = fw_upload_SendBlock(requested, block, blockSize, singleShot);
    if (requested != 0 && requested != 16 && requested != SEND_BLOCK_CHIP_SILENT) {
      FuzzFail("SendBlock returned neither 0, 16 nor the chip's silence");
    }
    if (UploadState.payloadPending != 0) FuzzFail("SendBlock returned with payloadPending set");
    if (requested != 16) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::uint32_t options = fuzz_port::TakeLe(&data, &size, 1);
  std::size_t blockSize = fuzz_port::TakeLe(&data, &size, 2);
  const auto firstCount = static_cast<std::uint16_t>(fuzz_port::TakeLe(&data, &size, 2));
  if (blockSize > size) blockSize = size;
  // Exactly blockSize bytes on the heap, so any read past the block is caught.
  auto* const block = static_cast<std::uint8_t*>(std::malloc(blockSize));
  if (block == nullptr) FuzzFail("malloc failed");
  if (blockSize > 0) std::memcpy(block, data, blockSize);
  data += blockSize;
  size -= blockSize;

  UploadState = UploadStateRecord{};
  UploadState.portFd = fuzz_port::kPortHandle;
  fw_upload_Crc8Table();
  fuzz_port::Begin(data, size);
  UploadState.lastHeaderByte = kHeaderBytes[options & 3];
  std::FILE* const file = (options & 4) != 0 ? AnyFile() : nullptr;
  const bool armed = (options & 8) != 0;
  if (armed) fw_upload_ArmRetryPoint();

  try {
    bool unwound = false;
    std::uint16_t count = 0;
    try {
      count = fw_upload_ReadLengthRequest(file);
    } catch (const RetryUnwind&) {
      if (!armed || file == nullptr) FuzzFail("ReadLengthRequest unwound with no retry point to go to");
      unwound = true;
    }
    if (!unwound) {
      if ((options & 0x80) != 0) count = firstCount;
      try {
        ServeBlocks(count, block, static_cast<std::uint32_t>(blockSize), options);
      } catch (const RetryUnwind&) {
        FuzzFail("SendBlock unwound");
      }
    }
  } catch (const FuzzInputExhausted&) {
    // The chip's stream ran out while the loader waited for a request.
  }
  fw_upload_DisarmRetryPoint();
  std::free(block);
  return 0;
}
