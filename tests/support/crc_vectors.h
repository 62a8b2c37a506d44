// Known CRC values of the frames and blocks the loader and the chip exchange, for checking both
// the loader's table-driven checksums and the emulator's own.
#pragma once

#include <cstdint>

#include "support/bytes.h"

struct Crc8Vector {
  const char* name;
  Bytes bytes;
  std::uint8_t crc;  // polynomial 0x07, register from 0xFF, no final exclusive-or
};

inline const Crc8Vector kCrc8Vectors[] = {
    {"empty", {}, 0xFF},
    {"digits", {'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0xFB},
    {"ack", {0x7A}, 0x92},
    {"crc_error", {0x7C}, 0x80},
    {"nak_16", {0x7B, 0x10, 0, 0, 0}, 0x7F},
    {"nak_1000", {0x7B, 0x00, 0x10, 0, 0}, 0xBA},
    {"nak_210", {0x7B, 0x10, 0x02, 0, 0}, 0xA9},
    {"req_512_at_16", {0xA7, 0x00, 0x02, 0x10, 0, 0, 0, 0, 0}, 0x79},
    {"req_0_at_0", {0xA7, 0, 0, 0, 0, 0, 0, 0, 0}, 0x5E},
    {"announce", {0xAB, 0x34, 0x12, 0x01}, 0x94},
};

struct Crc32Vector {
  const char* name;
  Bytes bytes;
  std::uint32_t crc;  // polynomial 0x04C11DB7, register from 0, no final exclusive-or
};

inline const Crc32Vector kCrc32Vectors[] = {
    {"empty", {}, 0},
    {"digits", {'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0x89A1897F},
    {"switch_header_44", {5, 0, 0, 0, 0, 0, 0, 0, 0x2C, 0, 0, 0}, 0x77DBFDE0},
    {"switch_header_52", {5, 0, 0, 0, 0, 0, 0, 0, 0x34, 0, 0, 0}, 0x79254849},
    {"boot_block", {7, 0, 0, 0, 0x70, 0, 0, 0, 0, 0, 0, 0}, 0x5B88F8BA},
};
