// The loader's baud-rate switch command as the chip checks it: a block header (command 5,
// length 52) and 52 payload bytes, six register writes and their CRC-32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace chipsim {

constexpr std::size_t kSwitchPayloadSize = 52;

// True for a header that announces a switch command (command 5 with a 52-byte payload).
bool IsSwitchHeader(const std::uint8_t* header);
// True when the header's first 12 bytes are exactly the loader's switch header.
bool SwitchHeaderExact(const std::uint8_t* header);

struct SwitchCheck {
  std::int32_t rate = 0;  // the rate the first two register values set; 0: none known
  bool exact = false;     // the bytes are the expected ones for that rate
  std::string error;      // why not, when not
};

// Checks `count` bytes of a switch payload, from its start.
SwitchCheck CheckSwitchPayload(const std::uint8_t* payload, std::size_t count);

}  // namespace chipsim
