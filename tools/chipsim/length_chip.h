// The length-request protocol's chip: 5-byte requests (0xA5, a byte count and its complement)
// answered by ACK 0x5A or NAK 0xBF; each block's header, then its payload, asked for by count.
#pragma once

#include <cstdint>
#include <vector>

#include "chipsim/chip.h"

namespace chipsim {

class LengthChip : public Chip {
 public:
  using Chip::Chip;

 protected:
  void Play() override;
  std::vector<std::uint8_t> HeaderRequest(std::uint32_t offset, bool again) const override;
  std::vector<std::uint8_t> DataRequest(std::uint16_t count, std::uint32_t offset) const override;
  Reply AwaitReply(std::uint64_t untilMs, const termios* watch, std::uint32_t* nakOffset) override;
  bool BeforeSwitchPayload(std::uint32_t payloadOffset, std::uint16_t* want) override;

 private:
  // The faults of the session's first request.
  bool FirstRequestFaults();
  // Fetches the payload of a block whose header the chip has, with the faults placed there;
  // the payload's bytes join the image. False when stopped.
  bool FetchPayload(const std::uint8_t* header, int block, bool plain);
};

// A length request for `count` bytes, and one whose complement no longer matches its count.
std::vector<std::uint8_t> LengthFrame(std::uint16_t count);
std::vector<std::uint8_t> DamagedLengthFrame(std::uint16_t count);

}  // namespace chipsim
