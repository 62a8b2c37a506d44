// CRC-8 (polynomial 0x07, register from 0xFF) and CRC-32 (polynomial 0x04C11DB7, register from 0),
// both most significant bit first, without final exclusive-or.
#pragma once

#include <cstdint>

// Builds UploadState.crc8Table once per process (while crc8Ready is 0), then sets crc8Ready to 1.
void fw_upload_Crc8Table();
// Builds UploadState.crc32Table; unconditional, the same table every time.
void fw_upload_Crc32Table();

// Feeds `count` bytes into the running CRC-32 `reg` (0 to start) and returns the new register; the
// checksum is its low 32 bits. Calls chain over consecutive runs. Reads crc32Table, which must have
// been built by fw_upload_Crc32Table.
std::uint64_t fw_upload_Crc32Update(std::uint64_t reg, const std::uint8_t* data, std::uint32_t count);

// Returns the CRC-8 of `count` bytes (0xFF for none). Reads crc8Table (built on first use if the
// start-up call has not run yet).
std::uint8_t fw_upload_Crc8(const std::uint8_t* data, std::uint32_t count);

// Checks the CRC-8 of a received offset-request frame, laid out from its header byte onward.
// 0xA7: `frame` holds 10 bytes, CRC-8 of bytes 0-8 against byte 9.
// 0xAB: `frame` holds 5 bytes, CRC-8 of bytes 0-3 against byte 4.
// Returns false for any other header byte without reading the frame.
bool fw_upload_VerifyHeaderCrc8(const std::uint8_t* frame, std::uint8_t headerByte);

// Length-request frame check. `frame` holds 5 bytes (header, count LE, complement LE). When count
// XOR complement is 0xFFFF, stores the count in *count and returns true; otherwise returns false and
// leaves *count unchanged.
bool fw_upload_IsComplementPair(std::uint16_t* count, const std::uint8_t* frame);
