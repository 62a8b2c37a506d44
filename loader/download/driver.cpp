#include "download/driver.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "download/baud_switch.h"
#include "download/transfer.h"
#include "state/run_result.h"
#include "state/upload_state.h"
#include "protocol/checksum.h"
#include "protocol/header_sync.h"
#include "protocol/offset_request.h"
#include "protocol/padded_write.h"
#include "trace/trace.h"

namespace {

constexpr std::uint32_t HEADER_WAIT_MS = 20000;
// The chip gets this many error-flagged requests answered during synchronisation; the next one
// ends it unanswered.
constexpr int SYNC_REJECT_LIMIT = 6;

// Waits for the chip's boot loader and, in the offset protocol, serves bootBlock until the chip
// asks for a new offset. Returns true when that request has been read and not answered.
bool Synchronise() {
  bool served = false;
  int rejected = 0;
  for (;;) {
    if (!fw_upload_AwaitHeader(HEADER_WAIT_MS)) continue;  // no overall limit
    if (UploadState.protocolMode == MODE_LENGTH_REQUEST) return false;

    if (!fw_upload_ReadRequest(1) || UploadState.reqLength == 0) continue;
    if (UploadState.reqError != 0) {
      if (rejected == SYNC_REJECT_LIMIT) {
        trace::SyncGivenUp(UploadState.reqError, SYNC_REJECT_LIMIT);
        return false;
      }
      ++rejected;
      trace::SyncRejected(UploadState.reqError, rejected,
                          SYNC_REJECT_LIMIT);
      ComServices.ComFlushInput(UploadState.portFd);
      fw_upload_SendReply(REPLY_NAK);
      continue;
    }
    if (!served || UploadState.reqOffset == UploadState.lastServedOffset) {
      trace::SyncBootBlock(UploadState.reqOffset, UploadState.reqLength);
      fw_upload_SendReply(REPLY_ACK);
      // A request beyond the 16 bytes of bootBlock still gets its full count, padded with zeros.
      fw_upload_WriteZeroPadded(reinterpret_cast<const std::uint8_t*>(&UploadState.bootBlock),
                                sizeof(BlockHeader), UploadState.reqLength);
      UploadState.lastServedOffset = UploadState.reqOffset;
      served = true;
      continue;
    }
    // The chip moved past bootBlock: its offsets now count those 16 bytes before the image.
    UploadState.offsetBias = sizeof(BlockHeader);
    trace::SyncDone(UploadState.reqOffset);
    return true;
  }
}

// Reads the whole image file into a new heap block. Returns 0 and sets *imageBuffer, or a result
// code with nothing left allocated.
std::int32_t LoadImage(std::uint8_t** imageBuffer) {
  std::FILE* const file = UploadState.imageFile;
  if (std::fseek(file, 0, SEEK_END) != 0) {
    UploadState.imageErrno = errno;
    std::puts("\nfseek failed");
    return RESULT_SEEK_FAILED;
  }
  UploadState.imageSize = std::ftell(file);
  if (UploadState.imageSize <= 0) {
    std::puts("\nError:Download Size is 0");
    return RESULT_EMPTY_IMAGE;
  }
  // Checked at the open too; the file may have grown while the loader waited for the chip.
  if (static_cast<std::uint64_t>(UploadState.imageSize) > IMAGE_SIZE_MAX) {
    UploadState.imageErrno = EFBIG;
    std::puts("\nError:Read File Fail");
    return RESULT_READ_FAILED;
  }
  const auto size = static_cast<std::size_t>(UploadState.imageSize);
  auto* const buffer = static_cast<std::uint8_t*>(std::malloc(size));
  if (buffer == nullptr) {
    UploadState.imageErrno = ENOMEM;
    std::printf("malloc() returned NULL while allocating size for file");
    return RESULT_NO_MEMORY;
  }
  if (std::fseek(file, 0, SEEK_SET) != 0) {
    UploadState.imageErrno = errno;
    std::printf("\nfseek() failed");
    std::free(buffer);
    return RESULT_SEEK_FAILED;
  }
  errno = 0;
  if (std::fread(buffer, 1, size, file) != size) {
    UploadState.imageErrno = std::ferror(file) != 0 ? errno : 0;
    std::puts("\nError:Read File Fail");
    std::free(buffer);
    return RESULT_READ_FAILED;
  }
  *imageBuffer = buffer;
  trace::ImageLoaded(static_cast<long long>(UploadState.imageSize));
  return RESULT_OK;
}

// Owns the heap copy of the image, so it is released on every way out of the driver, an
// exception passing through included.
struct ImageBufferHolder {
  std::uint8_t* bytes = nullptr;
  ImageBufferHolder() = default;
  ImageBufferHolder(const ImageBufferHolder&) = delete;
  ImageBufferHolder& operator=(const ImageBufferHolder&) = delete;
  ~ImageBufferHolder() { std::free(bytes); }
};

}  // namespace

std::int32_t fw_upload_RunDownload(const char* comPort, std::int32_t baudRate, std::uint32_t flowControl,
                                   std::int32_t secondBaudRate) {
  UploadState.portFd =
      ComServices.ComOpenPort(comPort, baudRate, 0, 1, 8, static_cast<std::uint8_t>(flowControl & 0xFF));
  // A port or image that did not open is a mistyped command line as much as a refused one: the
  // trace's file is left untouched.
  if (UploadState.portFd > PORT_HANDLE_MAX || UploadState.imageFile == nullptr) {
    std::puts("\nPort is not open or file not found");
    return RESULT_NO_PORT;
  }
  // Only now are the run's own files known by what was opened, so a trace cannot take their place.
  fw_upload_TraceOpen({fileno(UploadState.imageFile), UploadState.portFd});
  fw_upload_Crc32Table();

  trace::SyncWaiting();
  const bool requestPending = Synchronise();
  // An unsupported second rate is only found here, after synchronisation.
  if (secondBaudRate != 0 && fw_upload_SwitchBaudRate(comPort, baudRate, secondBaudRate, requestPending) == RESULT_SWITCH_FAILED) {
    return RESULT_SWITCH_FAILED;
  }

  ImageBufferHolder image;
  const std::int32_t loaded = LoadImage(&image.bytes);
  if (loaded != RESULT_OK) return loaded;

  UploadState.bytesSent = 0;
  return fw_upload_TransferImage(image.bytes, secondBaudRate != 0);
}
