// The chip emulator checks the loader, so its own checksums, images and frames are tested here
// against fixed values and a scripted loader on the pseudo-terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "chipsim/crc.h"
#include "chipsim/image.h"
#include "chipsim/session.h"
#include "scripted_loader.h"
#include "support/child_process.h"
#include "support/crc_vectors.h"

namespace {

// Each vector from the shared table runs under its own name, so a failure names the input whose
// checksum differs and not just a loop index.
TEST(ChipsimCrc, Crc8MatchesKnownValues) {
  for (const Crc8Vector& c : kCrc8Vectors) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.crc, chipsim::Crc8(c.bytes.data(), c.bytes.size()));
  }
}

// The same check for CRC-32, one table entry at a time, each traced by name.
TEST(ChipsimCrc, Crc32MatchesKnownValues) {
  for (const Crc32Vector& c : kCrc32Vectors) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.crc, chipsim::Crc32(c.bytes.data(), c.bytes.size()));
  }
}

// The whole 16-byte header must match a fixed one built by hand, so the layout and byte order of
// every field are pinned down, not only the checksum.
TEST(ChipsimImage, HeaderCarriesItsCrcMostSignificantByteFirst) {
  std::uint8_t header[16];
  chipsim::MakeHeader(header, 7, 0x70, 0);
  const std::uint8_t expected[16] = {7, 0, 0, 0, 0x70, 0, 0, 0, 0, 0, 0, 0, 0x5b, 0x88, 0xf8, 0xba};
  EXPECT_EQ(0, std::memcmp(expected, header, sizeof header));
  EXPECT_TRUE(chipsim::HeaderCrcOk(header));
  // One flipped bit in byte 13 must make HeaderCrcOk fail, so the check compares against the
  // stored bytes instead of accepting any header that parses.
  header[13] ^= 0x01;
  EXPECT_FALSE(chipsim::HeaderCrcOk(header));
}

TEST(ChipsimImage, MadeImagesHaveTheSizeAskedForAndEndWithAnEmptyBlock) {
  // A spread of small, odd and large sizes; each must come out at exactly that many bytes and
  // parse back into blocks.
  const std::size_t sizes[] = {16, 32, 33, 48, 4128, 4129, 4130, 4145, 8258, 65537, 262144};
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    Bytes image;
    std::string error;
    ASSERT_TRUE(chipsim::MakeImage(size, 5, &image, &error)) << error;
    EXPECT_EQ(size, image.size());
    std::vector<chipsim::ImageBlock> blocks;
    ASSERT_TRUE(chipsim::ParseImage(image, &blocks));
    ASSERT_FALSE(blocks.empty());
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(blocks[i].crcOk);
      // No made block may carry more payload than kMaxMadePayload, however large the image asked
      // for.
      EXPECT_LE(blocks[i].payloadLength, chipsim::kMaxMadePayload);
      const bool last = i + 1 == blocks.size();
      // Only the last block may ask the chip to end the exchange.
      EXPECT_EQ(last, blocks[i].command != chipsim::kCmdHeaderOnly && blocks[i].payloadLength == 0);
    }
    // The empty block that ends every made image is always the entry command.
    EXPECT_EQ(chipsim::kCmdEntry, blocks.back().command);
  }
}

// A large image begins with a 16-byte payload, then a 17-byte one, then a header-only block, so
// any long run meets these cases within its first blocks.
TEST(ChipsimImage, LargeImagesStartWithTheAwkwardBlocks) {
  Bytes image;
  std::string error;
  ASSERT_TRUE(chipsim::MakeImage(262144, 1, &image, &error));
  std::vector<chipsim::ImageBlock> blocks;
  ASSERT_TRUE(chipsim::ParseImage(image, &blocks));
  ASSERT_GT(blocks.size(), 3u);
  EXPECT_EQ(16, blocks[0].payloadLength);
  EXPECT_EQ(17, blocks[1].payloadLength);
  EXPECT_EQ(chipsim::kCmdHeaderOnly, blocks[2].command);
}

// Two calls with seed 3 must give identical bytes and seed 4 different ones, so an image is
// reproduced from its size and seed alone.
TEST(ChipsimImage, SeedDecidesTheBytes) {
  Bytes a, b, c;
  std::string error;
  ASSERT_TRUE(chipsim::MakeImage(20000, 3, &a, &error));
  ASSERT_TRUE(chipsim::MakeImage(20000, 3, &b, &error));
  ASSERT_TRUE(chipsim::MakeImage(20000, 4, &c, &error));
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
}

// Sizes that no sequence of blocks fills are refused with a message; size 0 is accepted and clears
// a vector that started with one byte, so old contents never survive.
TEST(ChipsimImage, RejectsSizesThatNoBlocksFill) {
  for (std::size_t size : {1u, 15u, 17u, 31u}) {
    SCOPED_TRACE(size);
    Bytes image;
    std::string error;
    EXPECT_FALSE(chipsim::MakeImage(size, 1, &image, &error));
    EXPECT_FALSE(error.empty());
  }
  Bytes empty{1};
  std::string error;
  EXPECT_TRUE(chipsim::MakeImage(0, 1, &empty, &error));
  EXPECT_TRUE(empty.empty());
}

TEST(ChipsimImage, ParseReportsAnImageThatEndsInsideABlock) {
  Bytes image;
  std::string error;
  ASSERT_TRUE(chipsim::MakeImage(100, 1, &image, &error));
  // Cutting 20 bytes from a 100-byte image ends it inside its last block, and ParseImage must
  // report failure instead of returning the blocks it did read.
  image.resize(image.size() - 20);
  std::vector<chipsim::ImageBlock> blocks;
  EXPECT_FALSE(chipsim::ParseImage(image, &blocks));
}

// The verdict reads the image the loader was given, which may be any kind of file: only a
// regular file is read, and nothing else may block or run without end.
TEST(ChipsimImage, OnlyARegularFileIsReadAsTheImage) {
  // Every path except the regular file must be refused without reading: a FIFO with no writer
  // would block on open, /dev/zero never ends, and a directory or missing file has nothing to
  // read.
  TempDir dir;
  WriteFileBytes(dir.File("image.bin"), "abc");
  ASSERT_EQ(0, mkfifo(dir.File("image.fifo").c_str(), 0600));  // no writer: its open would block
  struct Case {
    std::string path;
    bool read;
  };
  const Case cases[] = {
      {dir.File("image.bin"), true},
      {dir.File("image.fifo"), false},
      {"/dev/zero", false},
      {dir.path(), false},
      {dir.File("missing.bin"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The buffer starts with one byte, so a refused read is seen to empty it rather than leave
    // earlier contents behind.
    Bytes bytes{1};
    EXPECT_EQ(c.read, chipsim::ReadFile(c.path, &bytes));
    const Bytes expected = c.read ? Bytes{'a', 'b', 'c'} : Bytes{};
    EXPECT_EQ(expected, bytes);
  }
}

// Every fault's own name parses to exactly its bit, and a comma-separated list ORs the bits
// together.
TEST(ChipsimFaults, NamesParseToTheirFaultsAndUnknownNamesAreRefused) {
  for (unsigned i = 0; i < static_cast<unsigned>(chipsim::Fault::kCount); ++i) {
    const auto fault = static_cast<chipsim::Fault>(i);
    SCOPED_TRACE(chipsim::FaultName(fault));
    std::uint64_t faults = 0;
    std::string error;
    EXPECT_TRUE(chipsim::ParseFaults(chipsim::FaultName(fault), &faults, &error)) << error;
    EXPECT_EQ(chipsim::FaultBit(fault), faults);
  }
  std::uint64_t faults = 0;
  std::string error;
  ASSERT_TRUE(chipsim::ParseFaults("noise,queued-3", &faults, &error));
  EXPECT_EQ(chipsim::FaultBit(chipsim::Fault::kNoise) | chipsim::FaultBit(chipsim::Fault::kQueued3), faults);
  // An empty text, a trailing comma, a name missing its number and an unknown name are each
  // refused with a message.
  for (const char* bad : {"", "noise,", "queued", "noise,bogus"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(chipsim::ParseFaults(bad, &faults, &error));
    EXPECT_FALSE(error.empty());
  }
}

TEST_F(ScriptedLoader, LengthRequestChipWaitsForARawLineAndAsksAgainForABadHeader) {
  chipsim::Options options;
  options.retryMs = 5000;  // every request here is answered: no repeats in between
  ASSERT_NO_FATAL_FAILURE(Start(options));
  // Still cooked and at the new terminal's speed: the chip keeps quiet.
  EXPECT_TRUE(ReadFrame(1, 300).empty());
  ASSERT_NO_FATAL_FAILURE(MakeRaw(B115200));

  // The first request comes only once the line is raw at 115200.
  EXPECT_EQ((Bytes{0xA5, 0x10, 0x00, 0xEF, 0xFF}), ReadFrame(5));
  Bytes bad = Header(1, 0x100000, 4);
  // Corrupting the header's last byte makes its CRC-32 fail, and the chip asks for the header
  // again instead of going on to a payload.
  bad[15] ^= 0xFF;
  Send(Joined({0x5A}, bad));
  EXPECT_EQ((Bytes{0xA5, 0x11, 0x00, 0xEE, 0xFF}), ReadFrame(5));  // 17: the header again
  const Bytes good = Header(1, 0x100000, 4);
  Send(Joined({0x5A}, good));
  EXPECT_EQ((Bytes{0xA5, 0x04, 0x00, 0xFB, 0xFF}), ReadFrame(5));
  const Bytes payload{1, 2, 3, 4};
  Send(Joined({0x5A}, payload));
  EXPECT_EQ((Bytes{0xA5, 0x10, 0x00, 0xEF, 0xFF}), ReadFrame(5));
  const Bytes entry = Header(chipsim::kCmdEntry, 0x100000, 0);
  Send(Joined({0x5A}, entry));
  EXPECT_EQ((Bytes{0xA5, 0x00, 0x00, 0xFF, 0xFF}), ReadFrame(5));  // the end
  // The acknowledgement of the final zero-length request lets the chip mark the run completed
  // before the runner thread ends.
  Send({0x5A});
  runner_.join();

  EXPECT_TRUE(report_.completed);
  EXPECT_EQ(Joined(Joined(good, payload), entry), report_.assembled);
  // Exactly one error is recorded, the bad header's CRC-32, and the assembled image holds only the
  // good header, payload and entry block.
  ASSERT_EQ(1u, report_.errors.size());
  EXPECT_NE(std::string::npos, report_.errors[0].find("CRC-32"));
}

TEST_F(ScriptedLoader, LengthRequestChipChecksTheSwitchCommandAndWaitsForTheReopenedLine) {
  // The switch payload for 115200, used as given; the other cases are built from it.
  const Bytes for115200 = {0x8f, 0x00, 0x00, 0x7f, 0xfd, 0xf6, 0x75, 0x00, 0x90, 0x00, 0x00, 0x7f, 0x10,
                           0x00, 0x00, 0x00, 0x91, 0x00, 0x00, 0x7f, 0x22, 0x00, 0x00, 0x00, 0x92, 0x00,
                           0x00, 0x7f, 0x01, 0x00, 0x00, 0x00, 0x93, 0x00, 0x00, 0x7f, 0xc7, 0x00, 0x00,
                           0x00, 0x94, 0x00, 0x00, 0x7f, 0xc7, 0x00, 0x00, 0x00, 0xad, 0x7f, 0x3c, 0x05};
  Bytes for3000000 = for115200;
  const Bytes divisor = {0x00, 0x00, 0xc0, 0x00}, prescale = {0x01, 0x00, 0x00, 0x00}, crc = {0x5c, 0x19, 0x8e, 0x02};
  // The 3000000 payload is the 115200 one with the four bytes at offsets 4, 12 and 48 replaced by
  // the divisor, prescale and crc values.
  std::copy(divisor.begin(), divisor.end(), for3000000.begin() + 4);
  std::copy(prescale.begin(), prescale.end(), for3000000.begin() + 12);
  std::copy(crc.begin(), crc.end(), for3000000.begin() + 48);
  Bytes badCrc = for115200;
  // Flipping one bit of byte 51 leaves the run going but must clear switchPayloadChecked and
  // record an error.
  badCrc[51] ^= 0x01;
  struct Case {
    const char* name;
    Bytes payload;
    speed_t speed;
    std::int32_t rate;
    bool checked;
  };
  const Case cases[] = {
      {"115200", for115200, B115200, 115200, true},
      {"3000000", for3000000, B3000000, 3000000, true},
      {"bad_crc", badCrc, B115200, 115200, false},
  };
  const Bytes switchHeader = {5, 0, 0, 0, 0, 0, 0, 0, 0x34, 0, 0, 0, 0x79, 0x25, 0x48, 0x49};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Finish();
    chipsim::Options options;
    options.retryMs = 5000;
    options.secondRate = c.rate;
    // Speeds above 460800 cannot be read back under qemu-user; flow control shows the reopening.
    options.verifyLineSpeed = c.rate <= 460800;
    ASSERT_NO_FATAL_FAILURE(Start(options));
    ASSERT_NO_FATAL_FAILURE(MakeRaw(B115200));
    EXPECT_EQ((Bytes{0xA5, 0x10, 0x00, 0xEF, 0xFF}), ReadFrame(5));
    Send(Joined({0x5A}, switchHeader));
    EXPECT_EQ((Bytes{0xA5, 0x34, 0x00, 0xCB, 0xFF}), ReadFrame(5));
    Send(Joined({0x5A}, c.payload));
    // Not reopened yet: the chip waits for flow control at the new rate.
    EXPECT_TRUE(ReadFrame(1, 200).empty());
    // The loader's side of reopening: hardware flow control on and the output speed set to the new
    // rate, after which the chip resumes with a header request.
    termios settings{};
    ASSERT_EQ(0, tcgetattr(fd_, &settings));
    settings.c_cflag |= CRTSCTS;
    cfsetospeed(&settings, c.speed);
    ASSERT_EQ(0, tcsetattr(fd_, TCSANOW, &settings));
    EXPECT_EQ((Bytes{0xA5, 0x10, 0x00, 0xEF, 0xFF}), ReadFrame(5));
    const Bytes entry = EndLengthRunWithAnEntryBlock();

    EXPECT_TRUE(report_.completed);
    EXPECT_TRUE(report_.switchSeen);
    EXPECT_EQ(c.checked, report_.switchPayloadChecked);
    // A payload the loader sent whole is never counted as flushed, whether or not its checksum was
    // right.
    EXPECT_FALSE(report_.switchPayloadFlushed);
    EXPECT_EQ(c.rate, report_.switchRate);
    EXPECT_TRUE(report_.secondLineOk);
    EXPECT_EQ(entry, report_.assembled);  // the switch command is not image data
    EXPECT_EQ(c.checked, report_.errors.empty());
  }
}

// A short retry time makes an unanswered request come back within the test's wait.
TEST_F(ScriptedLoader, OffsetRequestChipSyncsOnTheBootBlockAndRepeatsUnansweredRequests) {
  chipsim::Options options;
  options.protocol = chipsim::Protocol::kOffsetRequest;
  options.retryMs = 100;
  ASSERT_NO_FATAL_FAILURE(Start(options));
  ASSERT_NO_FATAL_FAILURE(MakeRaw(B115200));

  const Bytes first{0xA7, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x69};
  // The request's last byte must be the CRC-8 of its first nine, before the frame is compared.
  ASSERT_EQ(first[9], chipsim::Crc8(first.data(), 9));
  EXPECT_EQ(first, ReadFrame(10));
  Send(Joined({0x7A, 0x92}, Header(7, 0x70, 0)));
  Bytes second = ReadFrame(10);
  ASSERT_EQ(10u, second.size());
  EXPECT_EQ(16u, second[3]);  // the image starts after the boot block
  EXPECT_EQ(second, ReadFrame(10, 1000));  // left unanswered: asked again
  const Bytes entry = Header(chipsim::kCmdEntry, 0, 0);
  Send(Joined({0x7A, 0x92}, entry));
  Bytes last = ReadFrame(10);
  while (last == second) last = ReadFrame(10);  // a repeat sent before the answer arrived
  ASSERT_EQ(10u, last.size());
  EXPECT_EQ(0, last[1] | last[2]);  // a request for 0 bytes
  // The offset is the boot block's 16 bytes plus the entry header's 16, so the final request asks
  // for 0 bytes at 32.
  EXPECT_EQ(32, last[3]);
  EXPECT_EQ(last[9], chipsim::Crc8(last.data(), 9));
  Send({0x7A, 0x92});
  runner_.join();

  EXPECT_TRUE(report_.synced);
  EXPECT_TRUE(report_.completed);
  EXPECT_EQ(entry, report_.assembled);
  EXPECT_TRUE(report_.errors.empty());
  // At least the one deliberately unanswered request must be counted as a repeat.
  EXPECT_GE(report_.repeats, 1u);
}

TEST_F(ScriptedLoader, QueuedFaultSendsHeaderRequestsBehindThePayloadRequestAndTakesTheBlockAgain) {
  chipsim::Options options;
  options.retryMs = 5000;
  options.faults = chipsim::FaultBit(chipsim::Fault::kQueued2);
  ASSERT_NO_FATAL_FAILURE(Start(options));
  ASSERT_NO_FATAL_FAILURE(MakeRaw(B115200));
  const Bytes headerRequest{0xA5, 0x10, 0x00, 0xEF, 0xFF};
  const Bytes payloadRequest{0xA5, 0x04, 0x00, 0xFB, 0xFF};
  EXPECT_EQ(headerRequest, ReadFrame(5));
  const Bytes header = Header(1, 0x100000, 4);
  Send(Joined({0x5A}, header));
  // One write: the payload request with two header requests queued behind it.
  EXPECT_EQ(Joined(Joined(payloadRequest, headerRequest), headerRequest), ReadFrame(15));
  const Bytes payload{1, 2, 3, 4};
  Send(Joined({0x5A}, payload));
  Send(Joined({0x5A}, header));  // the loader takes the queued request as the block's start again
  EXPECT_EQ(payloadRequest, ReadFrame(5));
  Send(Joined({0x5A}, payload));
  EXPECT_EQ(headerRequest, ReadFrame(5));
  const Bytes entry = Header(chipsim::kCmdEntry, 0x100000, 0);
  Send(Joined({0x5A}, entry));
  EXPECT_EQ((Bytes{0xA5, 0x00, 0x00, 0xFF, 0xFF}), ReadFrame(5));
  Send({0x5A});
  runner_.join();

  EXPECT_TRUE(report_.completed);
  // Header and payload appear once in the image: the repeated block replaces the first copy
  // instead of being appended after it.
  EXPECT_EQ(Joined(Joined(header, payload), entry), report_.assembled);
  EXPECT_TRUE(report_.errors.empty()) << report_.errors.front();
  // The fault is reported once, on block 0, even though that block's header and payload were each
  // sent twice.
  ASSERT_EQ(1u, report_.faults.size());
  EXPECT_EQ(0, report_.faults[0].block);
}

TEST_F(ScriptedLoader, SyncErrorsFaultTakesTheImageFromOffsetZeroAfterTheSeventhRefusal) {
  chipsim::Options options;
  options.protocol = chipsim::Protocol::kOffsetRequest;
  options.retryMs = 300;
  options.faults = chipsim::FaultBit(chipsim::Fault::kSyncErrors);
  ASSERT_NO_FATAL_FAILURE(Start(options));
  ASSERT_NO_FATAL_FAILURE(MakeRaw(B115200));
  // The request the fault sends over and over, with its CRC-8 filled in at byte 9.
  Bytes refused{0xA7, 0x10, 0x00, 0, 0, 0, 0, 0x04, 0x00, 0};
  refused[9] = chipsim::Crc8(refused.data(), 9);
  // Seven requests come in; the first six are refused with a checksummed reply, and the seventh
  // goes unanswered so the chip gives up on syncing.
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(refused, ReadFrame(10));
    if (i < 6) Send({0x7B, 0, 0, 0, 0, chipsim::Crc8(Bytes{0x7B, 0, 0, 0, 0}.data(), 5)});
  }
  Bytes first{0xA7, 0x10, 0x00, 0, 0, 0, 0, 0, 0, 0};
  first[9] = chipsim::Crc8(first.data(), 9);
  // After giving up, the chip asks for the image's first header at offset 0 instead of after a
  // boot block.
  EXPECT_EQ(first, ReadFrame(10, 2000));  // the image's first header, at offset 0
  const Bytes entry = Header(chipsim::kCmdEntry, 0x100000, 0);
  Send(Joined({0x7A, 0x92}, entry));
  const Bytes last = ReadFrame(10);
  ASSERT_EQ(10u, last.size());
  EXPECT_EQ(0, last[1] | last[2]);
  // The entry header at offset 0 is 16 bytes long, so the final zero-length request is at offset
  // 16.
  EXPECT_EQ(16, last[3]);
  Send({0x7A, 0x92});
  runner_.join();

  // The run completes without ever syncing, which is the path this fault forces.
  EXPECT_FALSE(report_.synced);
  EXPECT_TRUE(report_.completed);
  EXPECT_EQ(entry, report_.assembled);
  EXPECT_TRUE(report_.errors.empty()) << report_.errors.front();
}

TEST_F(ScriptedLoader, OffsetRequestChipReportsARefusedValidRequestAndAsksAgain) {
  chipsim::Options options;
  options.protocol = chipsim::Protocol::kOffsetRequest;
  ASSERT_NO_FATAL_FAILURE(Start(options));
  ASSERT_NO_FATAL_FAILURE(MakeRaw(B115200));
  const Bytes first = ReadFrame(10);
  ASSERT_EQ(10u, first.size());
  Send({0x7C, 0x80});  // a CRC error reported for a good frame
  // The repeat must come well before the default retry time, showing the refusal itself triggered
  // it.
  EXPECT_EQ(first, ReadFrame(10, 200));  // asked again before the retry time
  // Setting stop_ ends the chip before it completes, so the report must show it stopped with the
  // one CRC error recorded.
  stop_ = true;
  runner_.join();
  EXPECT_FALSE(report_.completed);
  EXPECT_TRUE(report_.stopped);
  ASSERT_EQ(1u, report_.errors.size());
  EXPECT_NE(std::string::npos, report_.errors[0].find("CRC error"));
}

}  // namespace
