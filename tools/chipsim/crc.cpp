/*
 * Computes the chip's CRC-8 and CRC-32 one bit at a time, and packs or unpacks 16- and 32-bit
 * values in either byte order; image headers use the little-endian helpers for their fields and
 * the big-endian one for their CRC-32.
 */
#include "chipsim/crc.h"

namespace chipsim {

std::uint8_t Crc8(const std::uint8_t* data, std::size_t count) {
  std::uint8_t reg = 0xFF;
  for (std::size_t i = 0; i < count; ++i) {
    reg ^= data[i];
    for (int bit = 0; bit < 8; ++bit) {
      // The shift happens in int, so it is cast back to 8 bits; the polynomial is applied only
      // when the bit shifted out was set.
      reg = (reg & 0x80) ? static_cast<std::uint8_t>((reg << 1) ^ 0x07) : static_cast<std::uint8_t>(reg << 1);
    }
  }
  return reg;
}

std::uint32_t Crc32(const std::uint8_t* data, std::size_t count) {
  std::uint32_t reg = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // Each byte enters the register's top 8 bits, as MSB-first processing needs. With no bytes the
    // result is 0, and Crc8's is 0xFF.
    reg ^= static_cast<std::uint32_t>(data[i]) << 24;
    for (int bit = 0; bit < 8; ++bit) {
      reg = (reg & 0x80000000u) ? (reg << 1) ^ 0x04C11DB7u : reg << 1;
    }
  }
  return reg;
}

void PutBigEndian32(std::uint8_t* out, std::uint32_t value) {
  out[0] = static_cast<std::uint8_t>(value >> 24);
  out[1] = static_cast<std::uint8_t>(value >> 16);
  out[2] = static_cast<std::uint8_t>(value >> 8);
  out[3] = static_cast<std::uint8_t>(value);
}

std::uint32_t GetBigEndian32(const std::uint8_t* in) {
  return (static_cast<std::uint32_t>(in[0]) << 24) | (static_cast<std::uint32_t>(in[1]) << 16) |
         (static_cast<std::uint32_t>(in[2]) << 8) | in[3];
}

void PutLittleEndian16(std::uint8_t* out, std::uint16_t value) {
  out[0] = static_cast<std::uint8_t>(value);
  out[1] = static_cast<std::uint8_t>(value >> 8);
}

void PutLittleEndian32(std::uint8_t* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint16_t GetLittleEndian16(const std::uint8_t* in) {
  return static_cast<std::uint16_t>(in[0] | (in[1] << 8));
}

std::uint32_t GetLittleEndian32(const std::uint8_t* in) {
  return static_cast<std::uint32_t>(in[0]) | (static_cast<std::uint32_t>(in[1]) << 8) |
         (static_cast<std::uint32_t>(in[2]) << 16) | (static_cast<std::uint32_t>(in[3]) << 24);
}

}  // namespace chipsim
