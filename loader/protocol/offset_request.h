// The offset-request exchange: CRC-8 protected requests (0xA7) and chip announcements (0xAB), and
// the replies ACK (7A 92), NAK (7B, offset, CRC-8) and CRC error (7C 80).
#pragma once

#include <cstdint>

constexpr std::uint8_t REPLY_ACK = 0x7A;
constexpr std::uint8_t REPLY_NAK = 0x7B;
constexpr std::uint8_t REPLY_CRC_ERROR = 0x7C;

// Reads the frame that follows the header byte in lastHeaderByte.
// - 0xA7: reads the request straight into reqLength, reqOffset, reqError, reqCrc8 (bytes that do
//   not arrive leave a field as it was). Returns 1 when its CRC-8 matches (nothing sent; the caller
//   answers), else sends 7C 80 and returns 0.
// - 0xAB: reads chip identifier and version, prints the "ChipID" line, answers ACK or CRC error.
//   With `returnOnAnnouncement` nonzero, or while the retry point is not armed, returns 1 on a
//   CRC match and 0 otherwise; with 0 and the retry point armed, throws RetryUnwind.
// - Any other byte: prints "\nNon-empty else statement" and returns 1; reads and sends nothing.
std::uint8_t fw_upload_ReadRequest(std::int32_t returnOnAnnouncement);

// Sends a reply and records it in replyCode. REPLY_ACK / REPLY_CRC_ERROR: the code and its CRC-8.
// Any other code sends a NAK: 0x7B, reqOffset (little-endian, also stored in replyOffset), then the
// CRC-8 of those five bytes.
void fw_upload_SendReply(std::uint8_t code);
