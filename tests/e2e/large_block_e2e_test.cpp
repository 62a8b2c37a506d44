// Blocks as large as the block format allows: a header and a payload of up to 65535 bytes
// together exceed the loader's 65536-byte transfer buffer, and still every byte must arrive.
#include "e2e_fixture.h"

namespace {

using namespace e2e;

Bytes Block(std::uint32_t command, std::uint32_t address, const Bytes& payload) {
  Bytes block(chipsim::kHeaderSize);
  chipsim::MakeHeader(block.data(), command, address, static_cast<std::uint32_t>(payload.size()));
  block.insert(block.end(), payload.begin(), payload.end());
  return block;
}

Bytes Pattern(std::size_t n, std::uint8_t seed) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 13 + (i >> 8));
  return out;
}

// A largest block between two ordinary ones, then the entry block that ends the image.
Bytes LargeBlockImage(std::uint16_t payloadLength) {
  Bytes image = Block(chipsim::kCmdLoad, 0x1000, Pattern(100, 1));
  for (const Bytes& block : {Block(chipsim::kCmdLoad, 0x2000, Pattern(payloadLength, 2)),
                             Block(chipsim::kCmdLoad, 0x20000, Pattern(33, 3)), Block(chipsim::kCmdEntry, 0x1000, {})}) {
    image.insert(image.end(), block.begin(), block.end());
  }
  return image;
}

TEST_F(TarnstepE2e, LargestBlocksArriveByteForByte) {
  for (const Protocol protocol : {Protocol::kLengthRequest, Protocol::kOffsetRequest}) {
    for (const char* second : {static_cast<const char*>(nullptr), "3000000"}) {
      for (const std::uint16_t payloadLength : {65535, 65521, 65520}) {
        SCOPED_TRACE(testing::Message() << Name(protocol) << (second != nullptr ? " switching to 3000000" : "")
                                        << ", payload of " << payloadLength << " bytes");
        const std::string file = UseImage(LargeBlockImage(payloadLength));
        chipsim::Options options = ChipOptions(protocol, second != nullptr ? 3000000 : 0);
        options.maxRequest = 65535;  // offset requests as large as they come
        std::vector<std::string> args = {"115200", "0", file};
        if (second != nullptr) args.push_back(second);
        const DownloadRun run = Download(options, args);
        EXPECT_EQ(0, run.program.exitStatus) << run.program.err;
        ExpectCompleteOutput(run.program.out, Banner(run.port, file, second) + Progress(image_, protocol, 65535));
        ExpectImageReceived(run);
      }
    }
  }
}

}  // namespace
