/*
 * Builds the switch payload expected for each known rate and compares the loader's bytes with it.
 * CheckSwitchPayload picks the rate from the divisor and prescale values at bytes 4 and 12, then
 * finds the first byte that differs from that rate's payload.
 */
#include "chipsim/switch_payload.h"

#include <cstring>

#include "chipsim/crc.h"
#include "chipsim/image.h"
#include "chipsim/text.h"

namespace chipsim {

namespace {

constexpr std::uint32_t kUartRegisterBase = 0x7F00008F;
struct SwitchValues {
  std::int32_t rate;
  std::uint32_t divisor;
  std::uint32_t prescale;
};
constexpr SwitchValues kSwitchRates[] = {{115200, 0x0075F6FD, 0x10}, {3000000, 0x00C00000, 0x01}};
constexpr std::uint32_t kFixedSwitchValues[] = {0x22, 0x01, 0xC7, 0xC7};  // pairs 3 to 6

// The 52 bytes of the switch command for `values`: six register writes and their CRC-32.
void ExpectedSwitchPayload(const SwitchValues& values, std::uint8_t* payload) {
  const std::uint32_t pairValues[6] = {values.divisor, values.prescale, kFixedSwitchValues[0],
                                       kFixedSwitchValues[1], kFixedSwitchValues[2], kFixedSwitchValues[3]};
  for (std::uint32_t pair = 0; pair < 6; ++pair) {
    // Each pair is an address (the base plus the pair's index) and a value, both little-endian;
    // the CRC-32 of those 48 bytes follows, big-endian.
    PutLittleEndian32(payload + 8 * pair, kUartRegisterBase + pair);
    PutLittleEndian32(payload + 8 * pair + 4, pairValues[pair]);
  }
  PutBigEndian32(payload + 48, Crc32(payload, 48));
}

}  // namespace

bool IsSwitchHeader(const std::uint8_t* header) {
  return GetLittleEndian32(header) == kCmdRegisters && GetLittleEndian16(header + 8) == kSwitchPayloadSize;
}

bool SwitchHeaderExact(const std::uint8_t* header) {
  static const std::uint8_t kExpected[12] = {5, 0, 0, 0, 0, 0, 0, 0, 52, 0, 0, 0};
  return std::memcmp(header, kExpected, sizeof kExpected) == 0;
}

SwitchCheck CheckSwitchPayload(const std::uint8_t* payload, std::size_t count) {
  SwitchCheck check;
  for (const SwitchValues& values : kSwitchRates) {
    // Fewer than 16 bytes hold no divisor and prescale, so no rate can match.
    if (count < 16 || GetLittleEndian32(payload + 4) != values.divisor ||
        GetLittleEndian32(payload + 12) != values.prescale) {
      continue;
    }
    std::uint8_t expected[kSwitchPayloadSize];
    ExpectedSwitchPayload(values, expected);
    std::size_t first = 0;
    while (first < count && expected[first] == payload[first]) ++first;
    check.rate = values.rate;
    // A shorter count that matches all the way through also counts as exact.
    if (first == count) {
      check.exact = true;
    } else if (first >= 48) {
      check.error = Format("switch payload CRC-32 %08x, computed %08x", GetBigEndian32(payload + 48), Crc32(payload, 48));
    } else {
      check.error = Format("switch payload differs at byte %zu: %s", first, Hex(payload, count).c_str());
    }
    return check;
  }
  check.error = Format("switch to no known rate: %s", Hex(payload, count).c_str());
  return check;
}

}  // namespace chipsim
