// Texts for the chip's report: errors and notes quote frames and bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace chipsim {

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// "a5 10 00": the bytes in lower-case hexadecimal, separated by spaces.
std::string Hex(const std::uint8_t* bytes, std::size_t count);

}  // namespace chipsim
