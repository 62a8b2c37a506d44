// The offset-request protocol's chip: 10-byte requests (0xA7, count, offset, error word, CRC-8)
// answered by ACK 7A 92, NAK 7B (naming an offset) or CRC error 7C 80; synchronisation on the
// loader's boot block, chip announcements (0xAB), and restarts of the image.
#pragma once

#include <cstdint>
#include <vector>

#include "chipsim/chip.h"

namespace chipsim {

class OffsetChip : public Chip {
 public:
  using Chip::Chip;

 protected:
  void Play() override;
  std::vector<std::uint8_t> HeaderRequest(std::uint32_t offset, bool again) const override;
  std::vector<std::uint8_t> DataRequest(std::uint16_t count, std::uint32_t offset) const override;
  Reply AwaitReply(std::uint64_t untilMs, const termios* watch, std::uint32_t* nakOffset) override;
  bool BeforeSwitchPayload(std::uint32_t payloadOffset, std::uint16_t* want) override;

 private:
  enum class Step { kGoOn, kRestart, kStop };

  std::vector<std::uint8_t> AnnounceFrame() const;
  // Seven requests with error flags in synchronisation; the image then starts at offset 0.
  bool SyncErrors();
  // Fetches the blocks from `offset` on until the image's last block.
  void FetchImage(std::uint32_t offset);
  // Faults placed after an image block's header.
  Step FaultsAfterHeader(std::uint32_t offset, int block, std::uint16_t length);
  // Refused requests placed before a payload piece.
  bool FaultsBeforePiece(std::uint16_t piece, std::uint32_t at, int block);
  // Fetches a block's payload in pieces of at most maxRequest, from chip offset `offset`; its
  // bytes join the image. False when stopped.
  bool FetchPayload(std::uint32_t offset, std::uint16_t length, int block);
  // Probes before the image's start and past its end, where the loader serves zeros, made once
  // the whole image is in (`imageBase`: chip offset of its first byte).
  bool ProbeOutsideImage(std::uint32_t imageBase);
};

// An offset request for `count` bytes at `offset` with error word `error`, and its CRC-8.
std::vector<std::uint8_t> OffsetFrame(std::uint16_t count, std::uint32_t offset, std::uint16_t error = 0);

}  // namespace chipsim
