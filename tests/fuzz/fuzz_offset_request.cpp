// The offset-request exchange: header waits, fw_upload_ReadRequest and the replies, pass after
// pass as the transfer loop runs them.
//
// Input: byte 0 options, byte 1 the header byte of the first pass, then the chip's stream
// (segments, fuzz_port.h).
// Options: bit 0 ReadRequest's argument is nonzero (return on an announcement); bit 1 the retry
// point is armed; bits 2-3 the reply sent after an accepted request (ACK, NAK, CRC error, none);
// bit 4 the first pass takes byte 1 as the header byte read instead of waiting for one.
#include <cstdint>

#include "state/upload_state.h"
#include "fuzz_port.h"
#include "protocol/checksum.h"
#include "protocol/header_sync.h"
#include "protocol/offset_request.h"
#include "protocol/retry_point.h"

namespace {

constexpr std::uint8_t kReplies[3] = {REPLY_ACK, REPLY_NAK, REPLY_CRC_ERROR};
constexpr int kMaxPasses = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::uint32_t options = fuzz_port::TakeLe(&data, &size, 1);
  const auto firstHeader = static_cast<std::uint8_t>(fuzz_port::TakeLe(&data, &size, 1));

  UploadState = UploadStateRecord{};
  UploadState.portFd = fuzz_port::kPortHandle;
  fw_upload_Crc8Table();
  fuzz_port::Begin(data, size);
  const std::int32_t argument = (options & 1) != 0 ? 1 : 0;
  const bool armed = (options & 2) != 0;
  const std::uint32_t reply = options >> 2 & 3;
  if (armed) fw_upload_ArmRetryPoint();

  try {
    for (int pass = 0; pass < kMaxPasses; ++pass) {
      if (pass == 0 && (options & 0x10) != 0) {
        UploadState.lastHeaderByte = firstHeader;
      } else if (!fw_upload_AwaitHeader(20000)) {
        break;
      }
      const std::uint8_t header = UploadState.lastHeaderByte;
      try {
        const std::uint8_t accepted = fw_upload_ReadRequest(argument);
        if (accepted > 1) FuzzFail("ReadRequest returned neither 0 nor 1");
        if (accepted == 1 && reply < 3) fw_upload_SendReply(kReplies[reply]);
      } catch (const RetryUnwind&) {
        if (!armed || argument != 0 || header != 0xAB) FuzzFail("ReadRequest unwound where it may not");
      }
    }
  } catch (const FuzzInputExhausted&) {
    // The chip's stream ran out while the loader waited.
  }
  fw_upload_DisarmRetryPoint();
  return 0;
}
