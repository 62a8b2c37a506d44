// The whole download driver: the input holds an image and everything the chip sends.
//
// Input: byte 0 options, bytes 1-2 image length (little-endian, cut to what is left), the image,
// then the chip's stream (segments, fuzz_port.h).
// Options: bits 0-1 second baud rate (none, 115200, 3000000, 9600: unsupported); bits 2-4 make the
// first, second and third port opening fail; bit 5 runs without an image file; bit 6 flow control;
// bit 7 appends 65536 zero bytes to the image, so blocks and ranges as large as transferBuf fit.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "download/driver.h"
#include "state/upload_state.h"
#include "fuzz_port.h"
#include "protocol/checksum.h"
#include "protocol/retry_point.h"

namespace {

constexpr std::size_t kImagePadding = 65536;
constexpr std::int32_t kSecondRates[4] = {0, 115200, 3000000, 9600};

int ImageFd() {
  static const int fd = memfd_create("fuzz-image", MFD_CLOEXEC);
  if (fd < 0) FuzzFail("memfd_create failed");
  return fd;
}

// A fresh read-only stream over the image bytes, as the front end would open it.
std::FILE* OpenImage(const std::uint8_t* bytes, std::size_t size, bool padded) {
  const int fd = ImageFd();
  if (ftruncate(fd, 0) != 0) FuzzFail("ftruncate failed");
  if (size > 0 && pwrite(fd, bytes, size, 0) != static_cast<ssize_t>(size)) FuzzFail("pwrite failed");
  // The file grows by a hole, which reads as zeros.
  if (padded && ftruncate(fd, static_cast<off_t>(size + kImagePadding)) != 0) FuzzFail("ftruncate failed");
  const int copy = dup(fd);
  if (copy < 0) FuzzFail("dup failed");
  std::FILE* file = fdopen(copy, "rb");
  if (file == nullptr) FuzzFail("fdopen failed");
  return file;
}

bool KnownResult(std::int32_t result) {
  switch (result) {
    case 0: case 1: case 2: case 3: case 4: case 5: case 6: case 11:
      return true;
    default:
      return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::uint32_t options = fuzz_port::TakeLe(&data, &size, 1);
  std::size_t imageSize = fuzz_port::TakeLe(&data, &size, 2);
  if (imageSize > size) imageSize = size;
  const std::uint8_t* const image = data;
  data += imageSize;
  size -= imageSize;

  UploadState = UploadStateRecord{};
  fw_upload_Crc8Table();
  fuzz_port::Begin(data, size, options >> 2 & 7u);
  std::FILE* const file = (options & 0x20) != 0 ? nullptr : OpenImage(image, imageSize, (options & 0x80) != 0);
  UploadState.imageFile = file;

  const std::int32_t secondRate = kSecondRates[options & 3];
  try {
    const std::int32_t result = fw_upload_RunDownload("/dev/ttyFUZZ", 115200, options >> 6 & 1u, secondRate);
    if (!KnownResult(result)) FuzzFail("fw_upload_RunDownload returned an unknown result code");
    const bool noPortOrFile = (options & 4) != 0 || file == nullptr;
    if (noPortOrFile != (result == 1)) FuzzFail("result 1 does not match a failed opening or a missing file");
    if (result == 6 && secondRate == 0) FuzzFail("result 6 without a second baud rate");
    if (result == 0 && imageSize == 0 && (options & 0x80) == 0) FuzzFail("an empty image downloaded");
    if (fuzz_verbose) {
      std::fprintf(stderr, "\nresult %d, %llu bytes written, %llu ms\n", static_cast<int>(result),
                   static_cast<unsigned long long>(fuzz_port::BytesWritten()),
                   static_cast<unsigned long long>(fuzz_port::NowMs()));
    }
  } catch (const FuzzInputExhausted&) {
    if (fuzz_verbose) std::fprintf(stderr, "\nchip stream exhausted\n");
    // The chip's stream ran out while the loader waited: the run ends here.
  }
  if (fw_upload_RetryPointArmed()) FuzzFail("retry point left armed after the driver");
  if (file != nullptr) std::fclose(file);
  UploadState.imageFile = nullptr;
  return 0;
}
