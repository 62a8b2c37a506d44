// The transfer loop on its own, from an in-memory image: blocks in the length-request protocol,
// ranges in the offset-request protocol, error flags, requests outside the image, and the retry
// point.
#include <cstring>
#include <memory>

#include "download/transfer.h"
#include "download_fixture.h"

namespace {

constexpr std::int32_t kPort = 5;

class TransferTest : public DownloadTest {
 protected:
  void SetUp() override {
    DownloadTest::SetUp();
    UploadState.portFd = kPort;
    // Only whether a file is open matters to the readers.
    UploadState.imageFile = std::fopen("/dev/null", "rb");
    ASSERT_NE(UploadState.imageFile, nullptr);
  }

  // The image in a heap block of exactly its size, so a read past its end is caught.
  void UseImage(const Bytes& image) {
    image_.reset(new std::uint8_t[image.size()]);
    if (!image.empty()) std::memcpy(image_.get(), image.data(), image.size());
    UploadState.imageSize = static_cast<std::int64_t>(image.size());
  }

  void OffsetProtocol(std::uint32_t switchConsumed = 0) {
    Latch(MODE_OFFSET_REQUEST);
    UploadState.offsetBias = 16;
    UploadState.switchConsumed = switchConsumed;
  }

  std::int32_t Transfer(bool skipFirstHeaderWait = false) {
    std::int32_t result = -1;
    output = CaptureStdout([&] { result = fw_upload_TransferImage(image_.get(), skipFirstHeaderWait); });
    EXPECT_FALSE(fw_upload_RetryPointArmed()) << "disarmed on return";
    return result;
  }

  void TearDown() override {
    fw_upload_ProgressInLines(false);
    DownloadTest::TearDown();
  }

  std::unique_ptr<std::uint8_t[]> image_;
  std::string output;
};

const Bytes kTerminator = ImageBlock(2, {});  // payload length 0: the chip ends with a request for 0

TEST_F(TransferTest, BlockCommandDecidesWhetherThePayloadFollowsItsHeader) {
  const Bytes payload = Pattern(8, 0x30);
  struct Case {
    const char* name;
    Bytes block;
    bool payloadSent;
    unsigned sentAfterBlock;
  };
  const Case cases[] = {
      // The length field of an end block is not followed: only its 16 header bytes count.
      {"command 7: the header is the whole block", ImageBlock(7, {}, 8), false, 16},
      {"command 4 with image left after it: complete after its header", ImageBlock(4, payload), false, 24},
      {"command 6 likewise", ImageBlock(6, payload), false, 24},
      {"command 5: payload on request", ImageBlock(5, payload), true, 24},
      {"command 12: payload on request", ImageBlock(12, payload), true, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetForCase();
    const Bytes image = Concat({c.block, kTerminator});
    UseImage(image);
    Latch(MODE_LENGTH_REQUEST);
    std::vector<ChipStep> chip{{LengthRequest(16), 1 + 16}};
    Bytes written = Concat({kLengthAck, Slice(c.block, 0, 16)});
    if (c.payloadSent) {
      chip.push_back({LengthRequest(8), 1 + 8});
      written = Concat({written, kLengthAck, payload});
    }
    chip.push_back({LengthRequest(16), 1 + 16});
    chip.push_back({LengthRequest(0), 1});
    PlayChip(chip);
    EXPECT_EQ(Transfer(), 0);
    EXPECT_EQ(Hex(port.written), Hex(Concat({written, kLengthAck, kTerminator, kLengthAck})));
    const long size = static_cast<long>(image.size());
    EXPECT_EQ(output, Progress(c.sentAfterBlock, size) + Progress(c.sentAfterBlock + 16, size));
    EXPECT_TRUE(ChipFinished());
  }
}

TEST_F(TransferTest, ExhaustedImageHandsTheBlockSenderNothing) {
  // A command 4 block as the last one: no more data follows it, so its payload is served, and the
  // chip's next header request meets the end of the image.
  const Bytes payload = Pattern(8, 0x50);
  const Bytes image = ImageBlock(4, payload);
  UseImage(image);
  Latch(MODE_LENGTH_REQUEST);
  PlayChip({
      {LengthRequest(16), 1 + 16},
      {LengthRequest(8), 1 + 8},
      {LengthRequest(16), 1},
      {LengthRequest(16), 1 + 16},
      {LengthRequest(0), 1},
  });
  EXPECT_EQ(Transfer(), 0);
  EXPECT_EQ(Hex(port.written), Hex(Concat({kLengthAck, Slice(image, 0, 16), kLengthAck, payload, kLengthAck,
                                           kLengthAck, Zeros(16), kLengthAck})));
  EXPECT_EQ(output, Progress(24, 24) + "\nNon-empty else statement\n" + Progress(24, 24));
}

TEST_F(TransferTest, ImageEndingInsideAHeaderSendsOnlyWhatIsThere) {
  const Bytes image = Slice(ImageBlock(7, {}), 0, 10);
  UseImage(image);
  Latch(MODE_LENGTH_REQUEST);
  PlayChip({
      {LengthRequest(16), 1},  // 10 bytes staged: a count the block sender does not serve
      {LengthRequest(16), 1 + 16},
      {LengthRequest(16), 1},
      {LengthRequest(16), 1 + 16},
      {LengthRequest(0), 1},
  });
  EXPECT_EQ(Transfer(), 0);
  EXPECT_EQ(Hex(port.written), Hex(Concat({kLengthAck, kLengthAck, image, Zeros(6), kLengthAck, kLengthAck,
                                           Zeros(16), kLengthAck})));
  EXPECT_EQ(output, "\nNon-empty else statement\n" + Progress(10, 10) + "\nNon-empty else statement\n" +
                        Progress(10, 10));
}

TEST_F(TransferTest, PayloadPastTheImageEndGoesOutPaddedWithZeros) {
  const Bytes present = Pattern(20, 0x60);
  const Bytes image = ImageBlock(1, present, 100);
  UseImage(image);
  Latch(MODE_LENGTH_REQUEST);
  PlayChip({
      {LengthRequest(16), 1 + 16},
      {LengthRequest(100), 1 + 100},
      {LengthRequest(16), 1},
      {LengthRequest(16), 1 + 16},
      {LengthRequest(0), 1},
  });
  EXPECT_EQ(Transfer(), 0);
  EXPECT_EQ(Hex(port.written), Hex(Concat({kLengthAck, Slice(image, 0, 16), kLengthAck, present, Zeros(80),
                                           kLengthAck, kLengthAck, Zeros(16), kLengthAck})));
  // Progress stops at the image end rather than counting bytes the image does not have.
  EXPECT_EQ(output, Progress(36, 36) + "\nNon-empty else statement\n" + Progress(36, 36));
}

// Header and payload together may exceed the 65536-byte transfer buffer; every byte of such a
// block still arrives, and the next block starts where the image has it.
TEST_F(TransferTest, LargestBlocksArriveWhole) {
  for (const std::uint16_t length : {65535, 65521, 65520}) {
    SCOPED_TRACE(testing::Message() << "payload of " << length << " bytes");
    ResetForCase();
    const Bytes payload = Pattern(length, 0x70);
    const Bytes big = ImageBlock(1, payload);
    const Bytes image = Concat({big, kTerminator});
    UseImage(image);
    Latch(MODE_LENGTH_REQUEST);
    PlayChip({
        {LengthRequest(16), 1 + 16},
        {LengthRequest(length), 1u + length},
        {LengthRequest(16), 1 + 16},
        {LengthRequest(0), 1},
    });
    EXPECT_EQ(Transfer(), 0);
    const Bytes expected = Concat({kLengthAck, Slice(big, 0, 16), kLengthAck, payload, kLengthAck, kTerminator, kLengthAck});
    EXPECT_EQ(port.written.size(), expected.size());
    EXPECT_TRUE(port.written == expected) << "first difference at byte " << FirstDifference(port.written, expected);
    const auto size = static_cast<std::uint32_t>(image.size());
    EXPECT_EQ(output, Progress(16 + length, size) + Progress(size, size));
  }
}

TEST_F(TransferTest, LengthRequestUnwindStartsANewPassWithAHeaderWait) {
  Bytes badPair = LengthRequest(16);
  badPair[3] ^= 0x01;
  struct Case {
    const char* name;
    Bytes firstRequest;  // its header byte is taken as already read: the switch consumed it
    Bytes reply;
  };
  const Case cases[] = {
      {"valid request announced by 0xAA", LengthRequest(16, 0xAA), kLengthAck},
      {"count and complement disagree", badPair, kLengthNak},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetForCase();
    UseImage(kTerminator);
    Latch(MODE_LENGTH_REQUEST);
    UploadState.lastHeaderByte = c.firstRequest[0];
    PlayChip({
        {Slice(c.firstRequest, 1, 4), 1},
        // Had the second pass skipped its wait too, these bytes would be read as a count.
        {LengthRequest(16), 1 + 16},
        {LengthRequest(0), 1},
    });
    EXPECT_EQ(Transfer(true), 0);
    EXPECT_EQ(Hex(port.written), Hex(Concat({c.reply, kLengthAck, kTerminator, kLengthAck})));
    EXPECT_EQ(output, Progress(16, 16));
    EXPECT_TRUE(ChipFinished());
  }
}

TEST_F(TransferTest, OffsetRequestsAreServedFromTheImage) {
  Bytes image = Pattern(1024, 0x01);
  UseImage(image);
  OffsetProtocol();
  const Bytes first = Slice(image, 0, 512);
  PlayChip({
      {DataRequest(512, 16), 2 + 512},
      // The same offset again is answered from what was sent, not from the image.
      {DataRequest(512, 16), 2 + 512, [this] { image_[0] ^= 0xFF; }},
      {DataRequest(512, 528), 2 + 512},
      {DataRequest(0, 0), 2},
  });
  EXPECT_EQ(Transfer(), 0);
  EXPECT_EQ(Hex(port.written), Hex(Concat({kAck, first, kAck, first, kAck, Slice(image, 512, 512), kAck})));
  EXPECT_EQ(output, Progress(512, 1024) + Progress(512, 1024) + Progress(1024, 1024));
  EXPECT_EQ(UploadState.lastServedOffset, 528u);
  EXPECT_TRUE(ChipFinished());
}

// A repeat is the same offset and the same length: the same offset asking for more is a new
// range, and gets the image's bytes where the earlier, shorter one left zeros.
TEST_F(TransferTest, TheSameOffsetWithAnotherLengthIsStagedFromTheImage) {
  const Bytes image = Pattern(1024, 0x05);
  UseImage(image);
  OffsetProtocol();
  PlayChip({
      {DataRequest(256, 16), 2 + 256},
      {DataRequest(512, 16), 2 + 512},
      {DataRequest(512, 16), 2 + 512, [this] { image_[0] ^= 0xFF; }},  // a true repeat: resent as it was
      {DataRequest(0, 0), 2},
  });
  EXPECT_EQ(Transfer(), 0);
  EXPECT_EQ(Hex(port.written),
            Hex(Concat({kAck, Slice(image, 0, 256), kAck, Slice(image, 0, 512), kAck, Slice(image, 0, 512), kAck})));
  EXPECT_EQ(output, Progress(256, 1024) + Progress(512, 1024) + Progress(512, 1024));
  EXPECT_TRUE(ChipFinished());
}

TEST_F(TransferTest, ProvingHeaderOfTheSwitchStartsTheFirstRequest) {
  const Bytes image = Pattern(64, 0x02);
  UseImage(image);
  OffsetProtocol(68);
  UploadState.lastHeaderByte = 0xA7;
  PlayChip({{Slice(DataRequest(16, 84), 1, 9), 2 + 16}, {DataRequest(0, 0), 2}});
  EXPECT_EQ(Transfer(true), 0);
  EXPECT_EQ(Hex(port.written), Hex(Concat({kAck, Slice(image, 0, 16), kAck})));
  EXPECT_EQ(output, Progress(16, 64));
}

TEST_F(TransferTest, ErrorFlagsAreAnsweredAndRestartTheTransfer) {
  const Bytes image = Pattern(64, 0x03);
  Bytes badCrc = DataRequest(16, 200);
  badCrc.back() ^= 0x01;
  struct Case {
    const char* name;
    Bytes request;
    Bytes reply;
    std::string output;
    bool restarted;
    int flushes;
  };
  const Case cases[] = {
      {"no data, restart flag", DataRequest(0, 200, 0x80), kAck, Progress(0, 64), true, 0},
      {"no data, resend flag", DataRequest(0, 200, 0x04), Nak(200), Progress(100, 64), false, 0},
      {"no data, other flag", DataRequest(0, 200, 0x01), {},
       "\nNon-empty terminating else statement\n" + Progress(100, 64), false, 0},
      {"data with the restart flag", DataRequest(16, 200, 0x80), Nak(200), Progress(0, 64), true, 1},
      {"data with another flag", DataRequest(16, 200, 0x02), Nak(200), Progress(100, 64), false, 1},
      {"damaged request", badCrc, kCrcError, Progress(100, 64), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetForCase();
    UseImage(image);
    OffsetProtocol(68);
    UploadState.bytesSent = 100;
    UploadState.lastServedOffset = 500;
    PlayChip({{c.request, c.reply.size()}, {DataRequest(0, 0), 2}});  // then the chip ends the transfer
    EXPECT_EQ(Transfer(), 0);
    EXPECT_EQ(Hex(port.written), Hex(Concat({c.reply, kAck})));
    EXPECT_EQ(output, c.output);
    EXPECT_EQ(port.inputFlushes, c.flushes);
    EXPECT_EQ(UploadState.switchConsumed, c.restarted ? 0u : 68u);
    EXPECT_EQ(UploadState.lastServedOffset, c.restarted ? 0xFFFFu : 500u);
    EXPECT_EQ(UploadState.offsetBias, 16u);
  }
}

TEST_F(TransferTest, AfterARestartOffsetsCountFromTheBootBlockAgain) {
  const Bytes image = Pattern(64, 0x04);
  UseImage(image);
  OffsetProtocol(68);
  PlayChip({
      {DataRequest(16, 84), 2 + 16},
      {DataRequest(0, 0, 0x80), 2},
      {DataRequest(16, 16), 2 + 16},
      {DataRequest(0, 0), 2},
  });
  EXPECT_EQ(Transfer(), 0);
  EXPECT_EQ(Hex(port.written), Hex(Concat({kAck, Slice(image, 0, 16), kAck, kAck, Slice(image, 0, 16), kAck})));
  EXPECT_EQ(output, Progress(16, 64) + Progress(0, 64) + Progress(16, 64));
}

TEST_F(TransferTest, RangesOutsideTheImageAreServedAsZeros) {
  const Bytes image = Pattern(64, 0x05);
  struct Case {
    const char* name;
    std::uint32_t switchConsumed;
    std::uint16_t length;
    std::uint32_t offset;
    Bytes served;
    unsigned bytesSent;
  };
  const Case cases[] = {
      {"starts before the image", 0, 16, 8, Concat({Zeros(8), Slice(image, 0, 8)}), 8},
      {"runs past the end", 0, 32, 64, Concat({Slice(image, 48, 16), Zeros(16)}), 80},
      {"wholly past the end", 0, 16, 1000, Zeros(16), 1000 - 16 + 16},
      {"offset below the bias and the switch block", 68, 16, 0, Zeros(16), 0xFFFFFFFFu - 68 + 1},
      {"top of the offset space", 0, 100, 0xFFFFFFF0u, Zeros(100), 0xFFFFFFF0u - 16 + 100},
      {"the largest count", 0, 65535, 16, Concat({image, Zeros(65535 - 64)}), 65535},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetForCase();
    UseImage(image);
    OffsetProtocol(c.switchConsumed);
    PlayChip({{DataRequest(c.length, c.offset), 2u + c.length}, {DataRequest(0, 0), 2}});
    EXPECT_EQ(Transfer(), 0);
    EXPECT_EQ(Hex(port.written), Hex(Concat({kAck, c.served, kAck})));
    EXPECT_EQ(output, Progress(c.bytesSent, 64));
  }
}

TEST_F(TransferTest, AnnouncementUnwindsAndTheNextPassKeepsEveryField) {
  const Bytes image = Pattern(64, 0x06);
  UseImage(image);
  OffsetProtocol();
  // State left by an earlier request for offset 16.
  UploadState.bytesSent = 7;
  UploadState.lastServedOffset = 16;
  UploadState.lastServedLength = 16;
  const Bytes earlier = Pattern(16, 0xE0);
  std::memcpy(UploadState.transferBuf, earlier.data(), earlier.size());
  // The first pass skips its header wait and meets an announcement, which unwinds.
  UploadState.lastHeaderByte = 0xAB;
  PlayChip({
      {Slice(Announcement(0x1234, 1), 1, 4), 2},
      {DataRequest(16, 16), 2 + 16},  // repeated offset: resent from the transfer buffer
      {DataRequest(0, 0), 2},
  });
  EXPECT_EQ(Transfer(true), 0);
  EXPECT_EQ(Hex(port.written), Hex(Concat({kAck, kAck, earlier, kAck})));
  EXPECT_EQ(output, "\nChipID is : 1234, Version is : 1\n" + Progress(7, 64));
  EXPECT_EQ(UploadState.bytesSent, 7u);
  EXPECT_TRUE(ChipFinished());
}

TEST_F(TransferTest, SilenceEndsTheTransferWithResult4) {
  UseImage(Pattern(64, 0x07));
  for (ProtocolMode mode : {MODE_LENGTH_REQUEST, MODE_OFFSET_REQUEST}) {
    SCOPED_TRACE(static_cast<int>(mode));
    ResetForCase();
    UseImage(Pattern(64, 0x07));
    Latch(mode);
    port.nowMs = 5000;
    EXPECT_EQ(Transfer(), 4);
    EXPECT_EQ(output, "\n0xa5,0xaa,0xab or 0xa7 is not received in 20000 ms\n");
    EXPECT_GT(port.nowMs, 25000u);
    EXPECT_TRUE(port.written.empty());
  }
}

// Inside a block exchange the loader reads the chip's requests itself; a chip that falls silent
// there ends the download as silence before a header byte does.
TEST_F(TransferTest, ChipSilentInTheMiddleOfALengthTransferEndsWithResult4) {
  const Bytes block = ImageBlock(1, Pattern(8, 0x40));
  struct Case {
    const char* name;
    std::vector<ChipStep> chip;  // then nothing but what `trailing` adds
    Bytes trailing;
  };
  const Case cases[] = {
      {"no request after a header", {{LengthRequest(16), 1 + 16}}, {}},
      {"no request after a payload", {{LengthRequest(16), 1 + 16}, {LengthRequest(8), 1 + 8}}, {}},
      {"bytes that start no request", {{LengthRequest(16), 1 + 16}}, {0x11, 0x5A, 0x00, 0xFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetForCase();
    UseImage(Concat({block, kTerminator}));
    Latch(MODE_LENGTH_REQUEST);
    std::vector<ChipStep> chip = c.chip;
    PlayChip(chip);
    port.Feed(c.trailing);
    EXPECT_EQ(Transfer(), 4);
    EXPECT_EQ(output, "\n0xa5,0xaa,0xab or 0xa7 is not received in 20000 ms\n");
    EXPECT_GT(port.nowMs, 20000u);
    EXPECT_LT(port.nowMs, 20000u + 2000u + 1000u);  // at most one more read wait past the limit
    EXPECT_TRUE(ChipFinished());
  }
}

// Progress for a log: of the terminal's lines those at least a second apart, each ending in a
// newline, and the state the transfer ended in, however it ends, printed once. The chip asks
// 400 ms after its last request; every block or request would print a line on a terminal.
TEST_F(TransferTest, ProgressForALogComesOnceASecondAndEndsWithTheLastState) {
  const auto later = [this] { port.nowMs += 400; };
  const Bytes block = ImageBlock(5, Pattern(8, 0x60));  // 24 bytes, payload on request
  const std::string silence = "\n0xa5,0xaa,0xab or 0xa7 is not received in 20000 ms\n";
  struct Case {
    const char* name;
    ProtocolMode mode;
    int units;              // offset: requests for 100 bytes; length: blocks before the terminator
    bool chipEnds;          // false: the chip falls silent after the last
    std::int32_t result;
    std::vector<unsigned> lines;
  };
  const Case cases[] = {
      // A request's line comes once the chip's next request is in: at 800, 1200, ... ms. The 1st,
      // 4th, 7th and 10th are printed; an 11th is held, its line due at 4800 ms only.
      {"offset, the last line held until the chip ends", MODE_OFFSET_REQUEST, 11, true, 0,
       {100, 400, 700, 1000, 1100}},
      {"offset, the last line due: not printed twice", MODE_OFFSET_REQUEST, 10, true, 0, {100, 400, 700, 1000}},
      {"offset, the chip falls silent", MODE_OFFSET_REQUEST, 11, false, 4, {100, 400, 700, 1000, 1100}},
      // A block's line comes when the chip asks for the next header: at 800, 1200, 1600, 2000 ms;
      // the terminator's when the chip asks for 0 right after.
      {"length, the terminator's line held", MODE_LENGTH_REQUEST, 4, true, 0, {24, 96, 112}},
      {"length, the chip falls silent inside a block", MODE_LENGTH_REQUEST, 4, false, 4, {24, 72}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetForCase();
    fw_upload_ProgressInLines(true);
    std::vector<ChipStep> chip;
    if (c.mode == MODE_OFFSET_REQUEST) {
      UseImage(Pattern(2000, 0x05));
      OffsetProtocol();
      for (int i = 0; i < c.units; ++i) chip.push_back({DataRequest(100, 16 + 100 * i), 2 + 100, later});
      if (c.chipEnds) chip.push_back({DataRequest(0, 0), 2, later});
    } else {
      Bytes image;
      for (int i = 0; i < c.units; ++i) image = Concat({image, block});
      UseImage(Concat({image, kTerminator}));
      Latch(MODE_LENGTH_REQUEST);
      for (int i = 0; i < c.units; ++i) {
        chip.push_back({LengthRequest(16), 1 + 16, later});
        if (c.chipEnds || i + 1 < c.units) chip.push_back({LengthRequest(8), 1 + 8});
      }
      if (c.chipEnds) {
        chip.push_back({LengthRequest(16), 1 + 16, later});
        chip.push_back({LengthRequest(0), 1});
      }
    }
    PlayChip(chip);
    EXPECT_EQ(Transfer(), c.result);
    std::string expected;
    for (const unsigned sent : c.lines) {
      std::string line = Progress(sent, UploadState.imageSize);
      line.back() = '\n';
      expected += line;
    }
    EXPECT_EQ(output, expected + (c.result == 4 ? silence : ""));
    EXPECT_TRUE(ChipFinished());
  }
}

}  // namespace
