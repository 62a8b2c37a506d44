/*
 * Checks the upload code's CRC-8 and CRC-32 routines and the two frame checks built on them, all
 * of which keep their state in the fixture's UploadState: both lookup tables, the crc8Ready flag
 * and bootBlock. Results are compared with vector tables and with pinned table entries, and CRC-32
 * runs are fed in pieces to show that the register carries all state between calls. Each CRC-32
 * test calls fw_upload_Crc32Table before computing, while the CRC-8 routine is also shown to give
 * the right answer on a zeroed state. fw_upload_VerifyHeaderCrc8 takes a frame and its header
 * byte; fw_upload_IsComplementPair writes a count only for a consistent length frame.
 */
#include <cstring>

#include "protocol_fixture.h"
#include "support/crc_vectors.h"

namespace {

using ChecksumTest = ProtocolTest;

// Copies the characters without the terminating NUL, so "123456789" gives exactly 9 bytes.
Bytes Ascii(const char* text) { return Bytes(text, text + std::strlen(text)); }

TEST_F(ChecksumTest, Crc8MatchesKnownVectors) {
  for (const Crc8Vector& c : kCrc8Vectors) {
    SCOPED_TRACE(c.name);
    // The routine takes a 32-bit length, so the vector's size is narrowed before the call.
    EXPECT_EQ(c.crc, fw_upload_Crc8(c.bytes.data(), static_cast<std::uint32_t>(c.bytes.size())));
  }
}

TEST_F(ChecksumTest, Crc32MatchesKnownVectors) {
  // Builds the CRC-32 table before any update.
  fw_upload_Crc32Table();
  for (const Crc32Vector& c : kCrc32Vectors) {
    SCOPED_TRACE(c.name);
    // The register is 64 bits wide and starts at 0; only its low 32 bits are compared, with no
    // further step applied to what Update returns.
    const std::uint64_t reg = fw_upload_Crc32Update(0, c.bytes.data(), static_cast<std::uint32_t>(c.bytes.size()));
    EXPECT_EQ(c.crc, static_cast<std::uint32_t>(reg));
  }
}

TEST_F(ChecksumTest, TablesHoldTheSampleEntries) {
  // Pins entries of both tables, so a change to either table builder fails here even if some
  // vector happens to still match.
  fw_upload_Crc32Table();
  EXPECT_EQ(0x00, UploadState.crc8Table[0x00]);
  EXPECT_EQ(0x07, UploadState.crc8Table[0x01]);
  EXPECT_EQ(0x89, UploadState.crc8Table[0x80]);
  EXPECT_EQ(0xF3, UploadState.crc8Table[0xFF]);
  EXPECT_EQ(0x04C11DB7u, static_cast<std::uint32_t>(UploadState.crc32Table[0x01]));
  EXPECT_EQ(0x690CE0EEu, static_cast<std::uint32_t>(UploadState.crc32Table[0x80]));
  EXPECT_EQ(0xB1F740B4u, static_cast<std::uint32_t>(UploadState.crc32Table[0xFF]));
}

TEST_F(ChecksumTest, Crc32ChainsOverSplitRuns) {
  fw_upload_Crc32Table();
  const Bytes digits = Ascii("123456789");
  // The split runs from 0 to 9 inclusive, so an empty first run and an empty second run are both
  // tried; each split must give the same value as one whole run.
  for (std::uint32_t split = 0; split <= digits.size(); ++split) {
    SCOPED_TRACE(split);
    std::uint64_t reg = fw_upload_Crc32Update(0, digits.data(), split);
    reg = fw_upload_Crc32Update(reg, digits.data() + split, static_cast<std::uint32_t>(digits.size()) - split);
    EXPECT_EQ(0x89A1897Fu, static_cast<std::uint32_t>(reg));
  }
}

TEST_F(ChecksumTest, Crc8TableIsBuiltOnlyOnceButCrc32TableEveryTime) {
  // The planted entry survives the call and crc8Ready is 1, so Crc8Table skips its rebuild once
  // the ready flag is set.
  UploadState.crc8Table[0x01] = 0x55;  // a second build would restore 0x07
  fw_upload_Crc8Table();
  EXPECT_EQ(0x55, UploadState.crc8Table[0x01]);
  EXPECT_EQ(1, UploadState.crc8Ready);

  // The CRC-32 builder has no such guard: a second call rewrites the cleared entry.
  fw_upload_Crc32Table();
  UploadState.crc32Table[0x01] = 0;
  fw_upload_Crc32Table();
  EXPECT_EQ(0x04C11DB7u, static_cast<std::uint32_t>(UploadState.crc32Table[0x01]));
}

TEST_F(ChecksumTest, Crc8WithoutStartUpBuildStillComputesTheChecksum) {
  // A zeroed state has crc8Ready 0 and an empty table, yet the checksum of the byte 0x7A must
  // still be 0x92.
  UploadState = UploadStateRecord{};
  const std::uint8_t ack = 0x7A;
  EXPECT_EQ(0x92, fw_upload_Crc8(&ack, 1));
}

TEST_F(ChecksumTest, BootBlockCarriesItsCrcMostSignificantByteFirst) {
  fw_upload_Crc32Table();
  // bootBlock is read as raw bytes: the CRC-32 of its first 12 bytes is stored in bytes 12 to 15,
  // most significant byte first whatever the host's byte order.
  const auto* block = reinterpret_cast<const std::uint8_t*>(&UploadState.bootBlock);
  const std::uint32_t crc = static_cast<std::uint32_t>(fw_upload_Crc32Update(0, block, 12));
  const Bytes stored(block + 12, block + 16);
  EXPECT_EQ(Hex({static_cast<std::uint8_t>(crc >> 24), static_cast<std::uint8_t>(crc >> 16),
                 static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)}),
            Hex(stored));
  // Pins the stored bytes, so a change to the block's contents shows even when its CRC stays
  // consistent.
  EXPECT_EQ("5B 88 F8 BA", Hex(stored));
}

TEST_F(ChecksumTest, VerifyHeaderCrc8AcceptsGoodFramesAndRejectsEveryFlippedBit) {
  struct Case {
    const char* name;
    Bytes frame;
  };
  // A 10-byte A7 frame and a 5-byte AB frame; the header byte is passed as its own argument, so
  // the bit flips below start at byte 1 and every single-bit change after the header must be
  // rejected.
  const Case cases[] = {
      {"request", {0xA7, 0x00, 0x02, 0x10, 0, 0, 0, 0, 0, 0x79}},
      {"announcement", {0xAB, 0x34, 0x12, 0x01, 0x94}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(fw_upload_VerifyHeaderCrc8(c.frame.data(), c.frame[0]));
    for (std::size_t byte = 1; byte < c.frame.size(); ++byte) {
      for (int bit = 0; bit < 8; ++bit) {
        Bytes damaged = c.frame;
        damaged[byte] ^= static_cast<std::uint8_t>(1u << bit);
        EXPECT_FALSE(fw_upload_VerifyHeaderCrc8(damaged.data(), c.frame[0])) << "byte " << byte << " bit " << bit;
      }
    }
  }
  // The same bytes that pass as a complement pair below fail this check when given header byte A5.
  const Bytes lengthFrame = {0xA5, 0x10, 0x00, 0xEF, 0xFF};
  EXPECT_FALSE(fw_upload_VerifyHeaderCrc8(lengthFrame.data(), 0xA5));
}

TEST_F(ChecksumTest, ComplementPairStoresTheCountOnlyWhenItAgrees) {
  struct Case {
    const char* name;
    Bytes frame;
    bool valid;
    std::uint16_t count;
  };
  // Layout: A5, count low, count high, then the count's one's complement in the same order; 0x0010
  // pairs with 0xFFEF. All zeros fail because 0 and 0 are not complements, and swapped complement
  // bytes fail too.
  const Case cases[] = {
      {"header_request", {0xA5, 0x10, 0x00, 0xEF, 0xFF}, true, 16},
      {"zero", {0xA5, 0x00, 0x00, 0xFF, 0xFF}, true, 0},
      {"max", {0xA5, 0xFF, 0xFF, 0x00, 0x00}, true, 0xFFFF},
      {"payload_256", {0xA5, 0x00, 0x01, 0xFF, 0xFE}, true, 256},
      {"one_bit_off", {0xA5, 0x10, 0x00, 0xEF, 0xFE}, false, 0},
      {"all_zero", {0xA5, 0x00, 0x00, 0x00, 0x00}, false, 0},
      {"bytes_swapped", {0xA5, 0x10, 0x00, 0xFF, 0xEF}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sentinel shows that a rejected frame leaves the output count untouched.
    std::uint16_t count = 0x1234;
    EXPECT_EQ(c.valid, fw_upload_IsComplementPair(&count, c.frame.data()));
    EXPECT_EQ(c.valid ? c.count : 0x1234, count);
  }
}

}  // namespace
