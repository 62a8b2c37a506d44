// Firmware images as the chip walks them: a sequence of blocks, each a 16-byte header (command,
// address, length, little-endian; CRC-32 of those 12 bytes, most significant byte first) and as
// many payload bytes as the low 16 bits of the length say.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace chipsim {

constexpr std::size_t kHeaderSize = 16;
constexpr std::uint32_t kCmdLoad = 1;        // payload goes to the address
constexpr std::uint32_t kCmdEntry = 4;       // with length 0: the image's last block
constexpr std::uint32_t kCmdRegisters = 5;   // payload is address/value pairs (the loader's rate switch)
constexpr std::uint32_t kCmdHeaderOnly = 7;  // nothing follows the header; the chip asks for the next one
constexpr std::uint16_t kMaxMadePayload = 4096;

struct ImageBlock {
  std::size_t offset = 0;  // of the header in the image
  std::uint32_t command = 0;
  std::uint32_t address = 0;
  std::uint16_t payloadLength = 0;  // as the header says; not taken for a header-only block
  bool crcOk = false;
  std::size_t size() const { return kHeaderSize + (command == kCmdHeaderOnly ? 0 : payloadLength); }
};

// Fills `header` with command, address and length and their CRC-32.
void MakeHeader(std::uint8_t* header, std::uint32_t command, std::uint32_t address, std::uint32_t length);
bool HeaderCrcOk(const std::uint8_t* header);

// An image of exactly `size` bytes (0, 16, or 32 and more): load blocks with payloads of 1 to
// 4096 bytes (the first ones 16 and 17 bytes long, then a header-only block, when there is room),
// ending with an entry block of length 0, after which the chip reports the end of the image.
// Payload bytes and sizes come from `seed`.
bool MakeImage(std::size_t size, std::uint32_t seed, std::vector<std::uint8_t>* image, std::string* error);

// Splits an image into blocks. Returns false, with the blocks that fit, when the image ends
// inside a block.
bool ParseImage(const std::vector<std::uint8_t>& image, std::vector<ImageBlock>* blocks);

// The whole of a regular file; false for anything else (a FIFO or a device has no end to read to).
bool ReadFile(const std::string& path, std::vector<std::uint8_t>* bytes);
bool WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes);

}  // namespace chipsim
