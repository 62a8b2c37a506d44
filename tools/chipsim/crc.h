// The chip's own checksums, computed bit by bit so that they share nothing with the loader's
// table-driven code: a disagreement between the two shows up as a rejected frame or header.
#pragma once

#include <cstddef>
#include <cstdint>

namespace chipsim {

// CRC-8, polynomial 0x07, register starting at 0xFF, MSB first, no final exclusive-or.
std::uint8_t Crc8(const std::uint8_t* data, std::size_t count);

// CRC-32, polynomial 0x04C11DB7, register starting at 0, MSB first, no final exclusive-or.
std::uint32_t Crc32(const std::uint8_t* data, std::size_t count);

// Stores `value` most significant byte first, the order block headers carry their CRC-32 in.
void PutBigEndian32(std::uint8_t* out, std::uint32_t value);
std::uint32_t GetBigEndian32(const std::uint8_t* in);
void PutLittleEndian16(std::uint8_t* out, std::uint16_t value);
void PutLittleEndian32(std::uint8_t* out, std::uint32_t value);
std::uint16_t GetLittleEndian16(const std::uint8_t* in);
std::uint32_t GetLittleEndian32(const std::uint8_t* in);

}  // namespace chipsim
