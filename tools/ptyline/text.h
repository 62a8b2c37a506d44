// Texts that quote the line's bytes and frames, for reports and differences.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ptyline {

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// "a5 10 00": the bytes in lower-case hexadecimal, separated by spaces.
std::string Hex(const std::uint8_t* bytes, std::size_t count);

}  // namespace ptyline
