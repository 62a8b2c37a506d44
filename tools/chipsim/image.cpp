/*
 * Builds, splits, reads and writes firmware images. MakeImage lays out blocks, with NextBlock
 * choosing each payload size so that the bytes left before the closing entry block always fit
 * whole blocks, and MakeHeader signs each header with its CRC. ParseImage walks an image back into
 * block records, recording CRC results rather than stopping on them. ReadFile and WriteFile move
 * whole images between disk and memory.
 */
#include "chipsim/image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <random>

#include "chipsim/crc.h"

namespace chipsim {

namespace {

// This is the address of the first load block and of the entry block. Each load block's address
// follows the previous payload, while header-only blocks do not advance it.
constexpr std::uint32_t kLoadBase = 0x00100000;
constexpr int kHeaderOnlyBlock = -1;

// Payload size of the next block for `remaining` image bytes before the entry block. Keeps
// `remaining` at 0, 16 (room for a header-only block) or 17 and more (a header and a byte).
int NextBlock(std::size_t remaining, int wanted) {
  if (remaining == kHeaderSize) return kHeaderOnlyBlock;
  if (remaining <= kHeaderSize + kMaxMadePayload) return static_cast<int>(remaining - kHeaderSize);
  const std::size_t taken = kHeaderSize + (wanted == kHeaderOnlyBlock ? 0 : static_cast<std::size_t>(wanted));
  const std::size_t rest = remaining - taken;
  // Example: remaining 5000 with wanted 4980 would leave 4 bytes, so wanted drops by 13 to 4967,
  // leaving 17 for a header and one byte.
  if (rest < 17 && rest != kHeaderSize) wanted -= static_cast<int>(17 - rest);
  return wanted;
}

}  // namespace

void MakeHeader(std::uint8_t* header, std::uint32_t command, std::uint32_t address, std::uint32_t length) {
  PutLittleEndian32(header, command);
  PutLittleEndian32(header + 4, address);
  PutLittleEndian32(header + 8, length);
  PutBigEndian32(header + 12, Crc32(header, 12));
}

bool HeaderCrcOk(const std::uint8_t* header) { return Crc32(header, 12) == GetBigEndian32(header + 12); }

bool MakeImage(std::size_t size, std::uint32_t seed, std::vector<std::uint8_t>* image, std::string* error) {
  image->clear();
  if (size == 0) return true;
  // Sizes 17 to 31 would leave 1 to 15 bytes before the entry block, too few for any header.
  if (size != kHeaderSize && size < 2 * kHeaderSize) {
    *error = "an image has 0, 16, or 32 and more bytes";
    return false;
  }
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> payloadSize(1, kMaxMadePayload);
  std::uniform_int_distribution<int> byteValue(0, 255);
  // These sizes apply only while more than 4112 bytes remain, since any smaller rest becomes one
  // block. For example, a 100-byte image is a 68-byte load block plus the entry block, and a
  // 32-byte image is a header-only block plus the entry block.
  const int prefix[] = {16, 17, kHeaderOnlyBlock};

  image->reserve(size);
  std::size_t remaining = size - kHeaderSize;  // the entry block comes last
  std::uint32_t address = kLoadBase;
  for (std::size_t index = 0; remaining > 0; ++index) {
    const int wanted = index < std::size(prefix) ? prefix[index] : payloadSize(random);
    const int payload = NextBlock(remaining, wanted);
    std::uint8_t header[kHeaderSize];
    if (payload == kHeaderOnlyBlock) {
      MakeHeader(header, kCmdHeaderOnly, address, 0);
      image->insert(image->end(), header, header + kHeaderSize);
      remaining -= kHeaderSize;
      continue;
    }
    MakeHeader(header, kCmdLoad, address, static_cast<std::uint32_t>(payload));
    image->insert(image->end(), header, header + kHeaderSize);
    for (int i = 0; i < payload; ++i) image->push_back(static_cast<std::uint8_t>(byteValue(random)));
    address += static_cast<std::uint32_t>(payload);
    remaining -= kHeaderSize + static_cast<std::size_t>(payload);
  }
  std::uint8_t entry[kHeaderSize];
  MakeHeader(entry, kCmdEntry, kLoadBase, 0);
  image->insert(image->end(), entry, entry + kHeaderSize);
  return true;
}

bool ParseImage(const std::vector<std::uint8_t>& image, std::vector<ImageBlock>* blocks) {
  blocks->clear();
  std::size_t offset = 0;
  while (offset < image.size()) {
    if (image.size() - offset < kHeaderSize) return false;
    const std::uint8_t* header = image.data() + offset;
    ImageBlock block;
    block.offset = offset;
    block.command = GetLittleEndian32(header);
    block.address = GetLittleEndian32(header + 4);
    block.payloadLength = GetLittleEndian16(header + 8);
    // A wrong CRC is recorded in crcOk but does not stop the walk.
    block.crcOk = HeaderCrcOk(header);
    if (image.size() - offset < block.size()) return false;
    blocks->push_back(block);
    offset += block.size();
  }
  return true;
}

bool ReadFile(const std::string& path, std::vector<std::uint8_t>* bytes) {
  bytes->clear();
  // Only a regular file has an end to read to: a FIFO without a writer would block the open, and
  // /dev/zero never ends.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // fdopen takes over the descriptor, so the descriptor is closed directly only on the fallback
  // path. O_NONBLOCK has no effect on reads from a regular file.
  std::FILE* const file = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? fdopen(fd, "rb") : nullptr;
  if (file == nullptr) {
    close(fd);
    return false;
  }
  std::uint8_t chunk[65536];
  for (;;) {
    const std::size_t got = std::fread(chunk, 1, sizeof chunk, file);
    bytes->insert(bytes->end(), chunk, chunk + got);
    // A short read means end of file or an error; ferror below tells them apart, and on an error
    // the bytes read so far stay in bytes.
    if (got < sizeof chunk) break;
  }
  const bool ok = std::ferror(file) == 0;
  std::fclose(file);
  return ok;
}

bool WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  // An empty vector writes nothing but still truncates the file. fclose's result counts because
  // buffered bytes are written out there.
  const bool written = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return std::fclose(file) == 0 && written;
}

}  // namespace chipsim
