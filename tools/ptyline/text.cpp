/*
 * Format prints into a 256-byte buffer, so longer texts are cut to 255 characters; Hex joins bytes
 * as space-separated two-digit hex.
 */
#include "ptyline/text.h"

#include <cstdarg>
#include <cstdio>

namespace ptyline {

std::string Format(const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

std::string Hex(const std::uint8_t* bytes, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += Format(i == 0 ? "%02x" : " %02x", bytes[i]);
  return text;
}

}  // namespace ptyline
