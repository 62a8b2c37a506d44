/*
 * Builds and uses the lookup tables behind the CRC-8 and CRC-32 checks and the two frame checks of
 * the chip protocols. Both tables live in UploadState. The CRC-8 table is guarded by crc8Ready, so
 * later builds are skipped. The CRC-32 table has no flag and must be built before any Crc32Update
 * call.
 */
#include "protocol/checksum.h"

#include "state/upload_state.h"

namespace {

constexpr std::uint8_t CRC8_POLY = 0x07;
constexpr std::uint32_t CRC32_POLY = 0x04C11DB7;

}  // namespace

void fw_upload_Crc8Table() {
  if (UploadState.crc8Ready != 0) return;
  for (unsigned i = 0; i < 256; ++i) {
    std::uint8_t v = static_cast<std::uint8_t>(i);
    for (int bit = 0; bit < 8; ++bit) {
      // Each entry is its index pushed through eight shift steps; e.g. index 0x01 reaches 0x80
      // after seven shifts, and the eighth gives 0x100 ^ 0x07, kept as 0x07.
      v = (v & 0x80) != 0 ? static_cast<std::uint8_t>((v << 1) ^ CRC8_POLY) : static_cast<std::uint8_t>(v << 1);
    }
    UploadState.crc8Table[i] = v;
  }
  UploadState.crc8Ready = 1;
}

void fw_upload_Crc32Table() {
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t v = i << 24;
    for (int bit = 0; bit < 8; ++bit) {
      v = (v & 0x80000000u) != 0 ? (v << 1) ^ CRC32_POLY : v << 1;
    }
    UploadState.crc32Table[i] = v;
  }
}

std::uint64_t fw_upload_Crc32Update(std::uint64_t reg, const std::uint8_t* data, std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i) {
    // Only bits 24-31 of reg choose the entry, so the bits above 32 that the 64-bit left shift
    // piles up never feed back into the low 32.
    const std::uint32_t index = (data[i] ^ (reg >> 24)) & 0xFF;
    reg = UploadState.crc32Table[index] ^ (reg << 8);
  }
  return reg;
}

std::uint8_t fw_upload_Crc8(const std::uint8_t* data, std::uint32_t count) {
  // A missed start-up call would otherwise turn every CRC-8 into 0.
  if (UploadState.crc8Ready == 0) fw_upload_Crc8Table();
  std::uint8_t reg = 0xFF;
  for (std::uint32_t i = 0; i < count; ++i) reg = UploadState.crc8Table[reg ^ data[i]];
  return reg;
}

bool fw_upload_VerifyHeaderCrc8(const std::uint8_t* frame, std::uint8_t headerByte) {
  switch (headerByte) {
    case 0xA7:
      return fw_upload_Crc8(frame, 9) == frame[9];
    case 0xAB:
      return fw_upload_Crc8(frame, 4) == frame[4];
    default:
      return false;
  }
}

bool fw_upload_IsComplementPair(std::uint16_t* count, const std::uint8_t* frame) {
  // Example: count 16 arrives as bytes 10 00 and its complement 0xFFEF as EF FF; 0x0010 ^ 0xFFEF
  // is 0xFFFF.
  const std::uint16_t value = static_cast<std::uint16_t>(frame[1] | (frame[2] << 8));
  const std::uint16_t complement = static_cast<std::uint16_t>(frame[3] | (frame[4] << 8));
  if ((value ^ complement) != 0xFFFF) return false;
  *count = value;
  return true;
}
