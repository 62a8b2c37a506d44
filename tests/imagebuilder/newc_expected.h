// The newc header a test expects, written out field by field.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

inline std::string Hex8(std::uint64_t v) {
  char text[17];
  std::snprintf(text, sizeof text, "%08llX", static_cast<unsigned long long>(v));
  return text;
}

inline std::string Header(std::uint32_t ino, std::uint32_t mode, std::uint64_t filesize, std::size_t namesize) {
  return "070701" + Hex8(ino) + Hex8(mode) + Hex8(0) + Hex8(0) + Hex8(1) + Hex8(0) + Hex8(filesize) + Hex8(0) +
         Hex8(0) + Hex8(0) + Hex8(0) + Hex8(namesize) + Hex8(0);
}
