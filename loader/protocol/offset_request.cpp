/*
 * Reads the two offset-request frames that follow a header byte into UploadState, checks each
 * against its CRC-8, and writes the loader's replies: a data request follows 0xA7 and a chip
 * announcement follows 0xAB. The fields are filled straight from the wire bytes, then copied back
 * into a local frame so that the CRC also covers the header byte. A data request with a bad CRC
 * gets the CRC-error reply here, while a good one gets no reply from these functions. An
 * announcement is always answered.
 */
#include "protocol/offset_request.h"

#include <cstdio>
#include <cstring>

#include "state/upload_state.h"
#include "protocol/checksum.h"
#include "protocol/retry_point.h"
#include "trace/trace.h"

namespace {

// The record keeps wire bytes as they arrive (little-endian host, asserted in upload_state.h).
template <typename T>
std::uint8_t* WireBytes(T& field) {
  return reinterpret_cast<std::uint8_t*>(&field);
}

std::uint8_t ReadDataRequest() {
  const std::int32_t fd = UploadState.portFd;
  // Nine bytes follow the header, read in wire order: length 2, offset 4, error 2, CRC-8 1.
  ComServices.ComReadChars(fd, WireBytes(UploadState.reqLength), 2);
  ComServices.ComReadChars(fd, WireBytes(UploadState.reqOffset), 4);
  ComServices.ComReadChars(fd, WireBytes(UploadState.reqError), 2);
  ComServices.ComReadChars(fd, WireBytes(UploadState.reqCrc8), 1);

  std::uint8_t frame[10];
  frame[0] = 0xA7;
  std::memcpy(frame + 1, &UploadState.reqLength, 2);
  std::memcpy(frame + 3, &UploadState.reqOffset, 4);
  std::memcpy(frame + 7, &UploadState.reqError, 2);
  frame[9] = UploadState.reqCrc8;
  const bool match = fw_upload_VerifyHeaderCrc8(frame, 0xA7);
  if (fw_upload_Tracing()) {
    char hex[40];
    trace::OffsetRequest(fw_upload_TraceHex(hex, frame, sizeof frame, sizeof frame), UploadState.reqLength,
                         UploadState.reqOffset, UploadState.reqError, frame[9], fw_upload_Crc8(frame, 9),
                         match ? "ok" : "bad");
  }
  if (match) return 1;
  fw_upload_SendReply(REPLY_CRC_ERROR);
  return 0;
}

std::uint8_t ReadAnnouncement(std::int32_t returnOnAnnouncement) {
  const std::int32_t fd = UploadState.portFd;
  std::uint16_t chipId = 0;
  ComServices.ComReadChars(fd, WireBytes(chipId), 2);
  const std::uint8_t version = static_cast<std::uint8_t>(ComServices.ComReadChar(fd));
  const std::uint8_t crc = static_cast<std::uint8_t>(ComServices.ComReadChar(fd));
  std::printf("\nChipID is : %x, Version is : %x\n", static_cast<unsigned>(chipId), static_cast<unsigned>(version));

  std::uint8_t frame[5];
  frame[0] = 0xAB;
  std::memcpy(frame + 1, &chipId, 2);
  frame[3] = version;
  frame[4] = crc;
  const bool match = fw_upload_VerifyHeaderCrc8(frame, 0xAB);
  if (fw_upload_Tracing()) {
    char hex[20];
    trace::Announcement(fw_upload_TraceHex(hex, frame, sizeof frame, sizeof frame), chipId, version, crc,
                        fw_upload_Crc8(frame, 4), match ? "ok" : "bad");
  }
  // The reply is written before the unwind check, so the chip is answered even when the call
  // throws.
  fw_upload_SendReply(match ? REPLY_ACK : REPLY_CRC_ERROR);
  // Without the transfer loop's catcher on the stack an unwind has nowhere to go: report instead.
  if (returnOnAnnouncement == 0 && fw_upload_RetryPointArmed()) {
    trace::UnwindAnnouncement();
    throw RetryUnwind{};
  }
  return match ? 1 : 0;
}

}  // namespace

// Dispatches on the header byte left by the last read; any other byte prints a line and returns 1
// without reading or replying.
std::uint8_t fw_upload_ReadRequest(std::int32_t returnOnAnnouncement) {
  switch (UploadState.lastHeaderByte) {
    case 0xA7:
      return ReadDataRequest();
    case 0xAB:
      return ReadAnnouncement(returnOnAnnouncement);
    default:
      if (fw_upload_Tracing()) trace::NoRequest(UploadState.lastHeaderByte);
      std::puts("\nNon-empty else statement");
      return 1;
  }
}

void fw_upload_SendReply(std::uint8_t code) {
  const std::int32_t fd = UploadState.portFd;
  if (fw_upload_Tracing()) {
    if (code == REPLY_ACK)
      trace::ReplyAck();
    else if (code == REPLY_CRC_ERROR)
      trace::ReplyCrcError();
    else
      trace::ReplyNak(UploadState.reqOffset);
  }
  // Acknowledge and CRC-error replies are two bytes: the code and the CRC-8 of that one byte.
  if (code == REPLY_ACK || code == REPLY_CRC_ERROR) {
    ComServices.ComWriteByte(fd, code);
    UploadState.replyCode = code;
    ComServices.ComWriteByte(fd, fw_upload_Crc8(&code, 1));
    return;
  }
  // Any other code goes out as REPLY_NAK, then the request's offset in four bytes, then a CRC-8
  // over all five, six bytes in all; the code that was passed in is not sent.
  ComServices.ComWriteByte(fd, REPLY_NAK);
  UploadState.replyCode = REPLY_NAK;
  UploadState.replyOffset = UploadState.reqOffset;
  std::uint8_t image[5];
  image[0] = UploadState.replyCode;
  std::memcpy(image + 1, &UploadState.replyOffset, 4);
  ComServices.ComWriteBytes(fd, image + 1, 4);
  ComServices.ComWriteByte(fd, fw_upload_Crc8(image, 5));
}
