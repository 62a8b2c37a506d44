/*
 * Tests the length-request side of the upload: fw_upload_ReadLengthRequest, which reads the four
 * bytes after an A5 or AA header and answers 0x5A or 0xBF; fw_upload_ReadAckFrame; and
 * fw_upload_SendBlock, which serves a staged block, a 16-byte header followed by a payload whose
 * length sits in header bytes 8 and 9, for as long as the chip's requests call for it. Each
 * exchange is scripted with PlayChip, whose steps pair the bytes the sender must write with the
 * chip's reply to them, and whose result is what port.written must equal afterwards; frames pushed
 * on later arrive only after the sender has waited. Results are checked on the written bytes, on
 * fields of UploadState and on lines captured from stdout.
 */
#include "protocol/length_request.h"

#include <memory>

#include "protocol_fixture.h"

namespace {

// Builds a valid request: A5, then the count and its one's complement, each low byte first;
// Frame(16) gives A5 10 00 EF FF.
Bytes Frame(std::uint16_t count) {
  const std::uint16_t complement = static_cast<std::uint16_t>(~count);
  return {0xA5, static_cast<std::uint8_t>(count), static_cast<std::uint8_t>(count >> 8),
          static_cast<std::uint8_t>(complement), static_cast<std::uint8_t>(complement >> 8)};
}

// The sender writes this byte ahead of every answer, and on its own when a request gets no data.
const Bytes kAck = {0x5A};

// A block as the transfer loop stages it: header (length field with high bits the sender must
// ignore) followed by a payload pattern that differs from the header bytes.
Bytes MakeBlock(std::uint32_t command, std::uint16_t payloadLength) {
  // The length field is bytes 8 to 11; byte 10 is 0xAB, so only the low 16 bits give the payload
  // length. Payload byte i is i * 7 + 1 modulo 256: 1, 8, 15 and so on.
  Bytes block = {static_cast<std::uint8_t>(command), 0, 0, 0, 0x00, 0x10, 0x00, 0x20,
                 static_cast<std::uint8_t>(payloadLength), static_cast<std::uint8_t>(payloadLength >> 8), 0xAB, 0x00,
                 0xDE, 0xAD, 0xBE, 0xEF};
  for (std::uint32_t i = 0; i < payloadLength; ++i) block.push_back(static_cast<std::uint8_t>(i * 7 + 1));
  return block;
}

// Both helpers split a block at the 16-byte header.
Bytes HeaderOf(const Bytes& block) { return Bytes(block.begin(), block.begin() + 16); }
Bytes PayloadOf(const Bytes& block) { return Bytes(block.begin() + 16, block.end()); }

class LengthRequestTest : public ProtocolTest {
 protected:
  void SetUp() override {
    ProtocolTest::SetUp();
    port.nowStepMs = 1;  // the clock moves while the sender polls for the rest of a frame
  }

  // singleShot 0 keeps serving until the chip's requests end the exchange; 1 returns once the
  // payload is out.
  std::uint16_t Send(std::uint16_t requested, const Bytes& block, std::uint8_t singleShot = 0) {
    return fw_upload_SendBlock(requested, block.data(), static_cast<std::uint32_t>(block.size()), singleShot);
  }

  // A real open file, passed in the cases that set withFile; fclose runs when the fixture is
  // destroyed.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> image_{std::tmpfile(), std::fclose};
};

// ---- fw_upload_ReadLengthRequest ----

TEST_F(LengthRequestTest, ReadLengthRequestAcknowledgesRejectsOrUnwinds) {
  struct Case {
    const char* name;
    std::uint8_t header;
    Bytes rest;
    bool withFile;
    bool armed;
    Bytes sends;
    bool unwinds;
    std::uint16_t result;
  };
  const Bytes request16 = {0x10, 0x00, 0xEF, 0xFF};
  const Bytes damaged16 = {0x10, 0x00, 0x00, 0x00};
  // A valid A5 frame is acknowledged with 0x5A and its count returned. AA is also acknowledged but
  // returns 0, and unwinds with RetryUnwind only when a file is open and the retry point is armed.
  // A damaged or missing frame gets 0xBF and returns 0 or unwinds under the same condition. With
  // header A7 a valid frame returns its count without any reply, while a damaged one gets 0xBF and
  // unwinds.
  const Case cases[] = {
      {"a5_header_request", 0xA5, request16, true, true, {0x5A}, false, 16},
      {"a5_payload_request", 0xA5, {0x00, 0x01, 0xFF, 0xFE}, true, true, {0x5A}, false, 256},
      {"a5_zero_request", 0xA5, {0x00, 0x00, 0xFF, 0xFF}, true, true, {0x5A}, false, 0},
      {"aa_in_transfer", 0xAA, request16, true, true, {0x5A}, true, 0},
      {"aa_without_file", 0xAA, request16, false, true, {0x5A}, false, 0},
      {"aa_before_retry_point", 0xAA, request16, true, false, {0x5A}, false, 0},
      {"damaged_in_transfer", 0xA5, damaged16, true, true, {0xBF}, true, 0},
      {"damaged_without_file", 0xA5, damaged16, false, true, {0xBF}, false, 0},
      {"damaged_before_retry_point", 0xA5, damaged16, true, false, {0xBF}, false, 0},
      {"damaged_after_aa", 0xAA, damaged16, false, false, {0xBF}, false, 0},
      {"silence_after_header", 0xA5, {}, false, false, {0xBF}, false, 0},
      {"other_header_valid", 0xA7, request16, true, true, {}, false, 16},
      {"other_header_damaged", 0xA7, damaged16, true, true, {0xBF}, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    port.input.clear();
    port.written.clear();
    UploadState.lastHeaderByte = c.header;
    port.Feed(c.rest);
    // Armed or disarmed for each case, since only an armed retry point together with a file lets
    // the call unwind.
    if (c.armed) fw_upload_ArmRetryPoint(); else fw_upload_DisarmRetryPoint();
    std::FILE* file = c.withFile ? image_.get() : nullptr;
    if (c.unwinds) {
      EXPECT_THROW(fw_upload_ReadLengthRequest(file), RetryUnwind);
    } else {
      EXPECT_EQ(c.result, fw_upload_ReadLengthRequest(file));
    }
    // Checked for unwinding cases as well: the reply byte is written before the throw.
    EXPECT_EQ(Hex(c.sends), Hex(port.written));
  }
}

// ---- fw_upload_ReadAckFrame ----

TEST_F(LengthRequestTest, ReadAckFrameSkipsToTheNextA5) {
  // 00 and 5A are skipped with a 1 ms pause each, the five bytes from A5 on are copied, and 0x99
  // stays unread; lastHeaderByte ends as the frame's last byte, 0xFF.
  port.Feed({0x00, 0x5A, 0xA5, 0x34, 0x00, 0xCB, 0xFF, 0x99});
  std::uint8_t frame[5] = {};
  fw_upload_ReadAckFrame(frame);
  EXPECT_EQ("A5 34 00 CB FF", Hex(Bytes(frame, frame + 5)));
  EXPECT_EQ(0xFF, UploadState.lastHeaderByte);
  EXPECT_EQ(2u, port.sleptMs);
  EXPECT_EQ(1u, port.input.size());
}

TEST_F(LengthRequestTest, ReadAckFrameDoesNotHangWhenTheChipStopsAfterA5) {
  // The call returns although the chip sends nothing after A5, and the frame's earlier contents
  // are replaced by zeros.
  port.Feed({0xA5});
  std::uint8_t frame[5] = {1, 2, 3, 4, 5};
  fw_upload_ReadAckFrame(frame);
  EXPECT_EQ("A5 00 00 00 00", Hex(Bytes(frame, frame + 5)));
}

// ---- fw_upload_SendBlock: the serve table ----

TEST_F(LengthRequestTest, BlockGoesOutAsHeaderThenPayload) {
  const Bytes block = MakeBlock(1, 256);
  // Trace: the header goes out, the chip asks for 256 and gets the ack and the payload, then asks
  // for 16, which gets a bare ack and is returned as the next block's header request. ackFrame
  // then holds that last request.
  const Bytes expected = PlayChip({
      {HeaderOf(block), Frame(256)},
      {Concat({kAck, PayloadOf(block)}), Frame(16)},
      {kAck, {}},
  });
  EXPECT_EQ(16, Send(16, block));
  EXPECT_EQ(Hex(expected), Hex(port.written));
  EXPECT_EQ(0, UploadState.payloadPending);
  EXPECT_EQ(0, UploadState.ackResync);
  EXPECT_EQ(Hex(Frame(16)), Hex(Bytes(UploadState.ackFrame, UploadState.ackFrame + 5)));
}

TEST_F(LengthRequestTest, SixteenBytePayloadIsSentOnTheSecondRequestForSixteen) {
  // With a 16-byte payload still pending, the request for 16 after the header is served as the
  // payload, and only the second one ends the exchange.
  const Bytes block = MakeBlock(1, 16);
  const Bytes expected = PlayChip({
      {HeaderOf(block), Frame(16)},
      {Concat({kAck, PayloadOf(block)}), Frame(16)},
      {kAck, {}},
  });
  EXPECT_EQ(16, Send(16, block));
  EXPECT_EQ(Hex(expected), Hex(port.written));
  EXPECT_EQ(0, UploadState.payloadPending);
}

TEST_F(LengthRequestTest, RequestForZeroAfterAnEmptyBlockEndsTheExchange) {
  // An empty payload: the request for 0 is acknowledged and 0 is returned.
  const Bytes block = MakeBlock(1, 0);
  const Bytes expected = PlayChip({
      {HeaderOf(block), Frame(0)},
      {kAck, {}},
  });
  EXPECT_EQ(0, Send(16, block));
  EXPECT_EQ(Hex(expected), Hex(port.written));
}

TEST_F(LengthRequestTest, HeaderOnlyBlocksCompleteWithoutPayload) {
  struct Case {
    const char* name;
    std::uint8_t endBlock;
    std::uint8_t moreData;
  };
  const Case cases[] = {{"end_block", 1, 0}, {"more_data", 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    port.written.clear();
    // With either flag set the block is served as a header only; the request for its 8 payload
    // bytes prints a line and gets a bare ack.
    UploadState.endBlock = c.endBlock;
    UploadState.moreData = c.moreData;
    const Bytes block = MakeBlock(7, 8);
    const Bytes expected = PlayChip({
        {HeaderOf(block), Frame(8)},  // asking for the payload anyway gets nothing
        {kAck, Frame(16)},
        {kAck, {}},
    });
    testing::internal::CaptureStdout();
    EXPECT_EQ(16, Send(16, block));
    EXPECT_EQ("\nNon-empty else statement\n", testing::internal::GetCapturedStdout());
    EXPECT_EQ(Hex(expected), Hex(port.written));
  }
}

TEST_F(LengthRequestTest, RetransmissionRequests) {
  struct Case {
    const char* name;
    std::uint16_t payloadLength;
    std::vector<std::uint16_t> requests;  // after the first header
    std::vector<char> answers;            // per request: 'H' header, 'P' payload, '-' nothing
    std::uint16_t result;
  };
  // A request for 17 repeats the header unless the payload is itself 17 bytes, which wins; 16
  // before the payload has gone out repeats the header unless the payload is 16; the payload
  // length plus one repeats the payload. '-' marks the request that ends the exchange with a bare
  // ack.
  const Case cases[] = {
      {"17_repeats_header", 256, {17, 256, 16}, {'H', 'P', '-'}, 16},
      {"16_out_of_turn_repeats_header", 256, {16, 256, 16}, {'H', 'P', '-'}, 16},
      {"odd_plus_one_repeats_payload", 256, {256, 257, 16}, {'P', 'P', '-'}, 16},
      {"payload_of_17_on_17", 17, {17, 16}, {'P', '-'}, 16},
      {"payload_of_16_header_on_17", 16, {17, 16, 16}, {'H', 'P', '-'}, 16},
      {"zero_length_after_17", 0, {17, 0}, {'H', '-'}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    port.written.clear();
    const Bytes block = MakeBlock(1, c.payloadLength);
    // The header answers the first request; step i answers requests[i] and carries the chip's next
    // request, and the last step carries no reply.
    std::vector<Step> steps = {{HeaderOf(block), Frame(c.requests[0])}};
    for (std::size_t i = 0; i < c.requests.size(); ++i) {
      Bytes sends = kAck;
      if (c.answers[i] == 'H') sends = Concat({kAck, HeaderOf(block)});
      if (c.answers[i] == 'P') sends = Concat({kAck, PayloadOf(block)});
      steps.push_back({sends, i + 1 < c.requests.size() ? Frame(c.requests[i + 1]) : Bytes{}});
    }
    const Bytes expected = PlayChip(steps);
    EXPECT_EQ(c.result, Send(16, block));
    EXPECT_EQ(Hex(expected), Hex(port.written));
  }
}

TEST_F(LengthRequestTest, UnexpectedCountsPrintAndSendNothing) {
  struct Case {
    const char* name;
    std::uint16_t count;
    const char* line;
  };
  // A count that matches no rule gets a bare ack and a printed line, one text for odd counts and
  // another for even ones; the chip then asks properly for 0x100 and is served.
  const Case cases[] = {
      {"odd", 0x0031, "\nNon-empty terminating else statement\n"},
      {"odd_max", 0xFFFF, "\nNon-empty terminating else statement\n"},
      {"even", 0x0040, "\nNon-empty else statement\n"},
      {"even_max", 0xFFFE, "\nNon-empty else statement\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    port.written.clear();
    const Bytes block = MakeBlock(1, 0x100);
    const Bytes expected = PlayChip({
        {HeaderOf(block), Frame(c.count)},
        {kAck, Frame(0x100)},
        {Concat({kAck, PayloadOf(block)}), Frame(16)},
        {kAck, {}},
    });
    testing::internal::CaptureStdout();
    EXPECT_EQ(16, Send(16, block));
    EXPECT_EQ(c.line, testing::internal::GetCapturedStdout());
    EXPECT_EQ(Hex(expected), Hex(port.written));
  }
}

TEST_F(LengthRequestTest, SingleShotReturnsOnceThePayloadIsOut) {
  // Returns 0 as soon as the payload is out, leaving the chip's next request unread on the line.
  const Bytes block = MakeBlock(5, 52);
  const Bytes expected = PlayChip({
      {HeaderOf(block), Frame(52)},
      {Concat({kAck, PayloadOf(block)}), Frame(16)},  // not read by a single-shot call
  });
  EXPECT_EQ(0, Send(16, block, 1));
  EXPECT_EQ(Hex(expected), Hex(port.written));
  EXPECT_EQ(Hex(Frame(16)), Hex(Bytes(port.input.begin(), port.input.end())));
}

TEST_F(LengthRequestTest, SingleShotSixteenBytePayloadReturnsAfterIt) {
  // A request for 16 is again the payload when the payload is 16 bytes, and the single-shot call
  // returns after it with nothing pending.
  const Bytes block = MakeBlock(5, 16);
  const Bytes expected = PlayChip({
      {HeaderOf(block), Frame(16)},
      {Concat({kAck, PayloadOf(block)}), {}},
  });
  EXPECT_EQ(0, Send(16, block, 1));
  EXPECT_EQ(Hex(expected), Hex(port.written));
  EXPECT_EQ(0, UploadState.payloadPending);
}

// ---- fw_upload_SendBlock: damaged and queued requests ----

TEST_F(LengthRequestTest, DamagedFrameIsNeverAnsweredAndTheNextValidOneIsServed) {
  // The damaged frame gets no answer at all; the sender keeps waiting until the valid request for
  // 256 arrives and serves it.
  const Bytes block = MakeBlock(1, 256);
  const Bytes damaged = {0xA5, 0x00, 0x01, 0x00, 0x00};
  const Bytes expected = PlayChip({
      {HeaderOf(block), damaged},
      {Concat({kAck, PayloadOf(block)}), Frame(16)},
      {kAck, {}},
  });
  later.push_back(Frame(256));  // sent by the chip after a while, with nothing queued meanwhile
  EXPECT_EQ(16, Send(16, block));
  EXPECT_EQ(Hex(expected), Hex(port.written));
}

// After the payload a damaged frame is followed by a valid request for 16; unlike in the plain
// exchange above, that request is served by sending the whole block again from its header.
TEST_F(LengthRequestTest, ResynchronisedRequestForSixteenAfterThePayloadRepeatsTheBlock) {
  const Bytes block = MakeBlock(1, 256);
  const Bytes damaged = {0xA5, 0x10, 0x00, 0x00, 0x00};
  const Bytes expected = PlayChip({
      {HeaderOf(block), Frame(256)},
      {Concat({kAck, PayloadOf(block)}), damaged},
      {Concat({kAck, HeaderOf(block)}), Frame(256)},  // the block again, from its header
      {Concat({kAck, PayloadOf(block)}), Frame(16)},
      {kAck, {}},
  });
  later.push_back(Frame(16));
  EXPECT_EQ(16, Send(16, block));
  EXPECT_EQ(Hex(expected), Hex(port.written));
}

// A damaged frame for an empty block is not answered either; the stray zeros are passed over and
// the later request for 0 ends the call with one bare ack.
TEST_F(LengthRequestTest, DamagedFrameForABlockWithoutPayloadWaitsForAValidOne) {
  const Bytes block = MakeBlock(1, 0);
  const Bytes expected = PlayChip({
      {HeaderOf(block), {0xA5, 0x00, 0x00, 0x00, 0x00}},
      {kAck, {}},
  });
  later.push_back({0x00, 0x00});
  later.push_back(Frame(0));
  EXPECT_EQ(0, Send(16, block));
  EXPECT_EQ(Hex(expected), Hex(port.written));
}

TEST_F(LengthRequestTest, DrainSkipsToARecentRequest) {
  // Single-shot calls, so the test sees which queued request got served and what is left queued.
  struct Case {
    const char* name;
    std::uint16_t payloadLength;
    Bytes queued;        // arrives together, right after the header
    std::size_t leftOver;  // bytes still queued afterwards
  };
  const std::uint16_t len = 0xA5;  // low byte 0xA5, so a frame for it can be realigned
  // Each case queues several frames or stray bytes at once after the header; in every one the
  // payload is what gets served, leftOver gives how many queued bytes remain unread, and ackResync
  // shows the drain took place.
  const Case cases[] = {
      {"two_frames_second_served", len, Concat({Frame(40), Frame(len)}), 0},
      {"three_frames_second_served", len, Concat({Frame(40), Frame(len), Frame(16)}), 5},
      {"damaged_then_queued", len, Concat({{0xA5, 1, 2, 3, 4}, Frame(40), Frame(len)}), 0},
      {"scratch_run_then_first_valid_taken", len,
       Concat({Frame(40), {0xA5, 0xA5, 0xA5, 0xA5, 0xA5}, Frame(len), Frame(40), Frame(40)}), 10},
      {"realigned_frame_served", len, Concat({Frame(40), {0xA5, 0xA5, 0x11, 0x22, 0x33}, {0x00, 0x5A, 0xFF}}), 0},
      {"realign_fails_then_next_taken", len,
       Concat({Frame(40), {0xA5, 0xA5, 0x11, 0x22, 0x33}, {0x44, 0x55, 0x66}, Frame(len), Frame(40)}), 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    port.written.clear();
    port.input.clear();
    const Bytes block = MakeBlock(1, c.payloadLength);
    const Bytes expected = PlayChip({
        {HeaderOf(block), c.queued},
        {Concat({kAck, PayloadOf(block)}), {}},
    });
    EXPECT_EQ(0, Send(16, block, 1));
    EXPECT_EQ(Hex(expected), Hex(port.written));
    EXPECT_EQ(c.leftOver, port.input.size());
    // ackFrame holds the request that was served, checked through the complement-pair rule so that
    // only its count matters.
    EXPECT_EQ(1, UploadState.ackResync);
    std::uint16_t served = 0;
    EXPECT_TRUE(fw_upload_IsComplementPair(&served, UploadState.ackFrame));
    EXPECT_EQ(c.payloadLength, served);
  }
}

// Two queued requests for 16 after the payload lead to a single header repeat; the second is
// drained, not answered again.
TEST_F(LengthRequestTest, QueuedRequestForSixteenAfterThePayloadRepeatsTheHeader) {
  const Bytes block = MakeBlock(1, 256);
  const Bytes expected = PlayChip({
      {HeaderOf(block), Frame(256)},
      {Concat({kAck, PayloadOf(block)}), Concat({Frame(16), Frame(16)})},
      {Concat({kAck, HeaderOf(block)}), Frame(256)},
      {Concat({kAck, PayloadOf(block)}), Frame(16)},
      {kAck, {}},
  });
  EXPECT_EQ(16, Send(16, block));
  EXPECT_EQ(Hex(expected), Hex(port.written));
}

// ---- bounds: counts from the chip never reach past the block ----

TEST_F(LengthRequestTest, PiecesBeyondTheBlockGoOutAsZeros) {
  // The header can claim more payload than the block holds; every requested byte past the block
  // must go out as a zero.
  struct Case {
    const char* name;
    std::uint16_t payloadLength;   // as the header claims
    std::uint32_t blockSize;       // bytes actually present
    std::uint16_t request;         // after the header
  };
  const Case cases[] = {
      {"max_payload_short_block", 0xFFFF, 16 + 10, 0xFFFF},
      {"max_payload_header_only", 0xFFFF, 16, 0xFFFF},
      {"odd_repeat_short_block", 0x1000, 16 + 3, 0x1001},
      {"sixteen_payload_short", 16, 16 + 4, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    port.written.clear();
    const Bytes full = MakeBlock(1, c.payloadLength);
    // Exactly blockSize bytes on the heap, so a read past them is caught by the sanitizer build.
    auto block = std::make_unique<std::uint8_t[]>(c.blockSize);
    std::copy(full.begin(), full.begin() + c.blockSize, block.get());

    Bytes payload(full.begin() + 16, full.begin() + c.blockSize);
    // A request for the payload length plus one repeats the payload, so it serves payloadLength
    // bytes: 0x1001 gives 0x1000 bytes, 3 of them from the block and the rest zeros.
    const std::uint32_t piece = c.request == c.payloadLength + 1 ? c.payloadLength : c.request;
    payload.resize(piece, 0x00);
    const Bytes expected = PlayChip({
        {HeaderOf(full), Frame(c.request)},
        {Concat({kAck, payload}), Frame(16)},
        {kAck, {}},
    });
    EXPECT_EQ(16, fw_upload_SendBlock(16, block.get(), c.blockSize, 0));
    // Compared whole, not as hex text, since these runs reach 65535 payload bytes.
    EXPECT_EQ(expected.size(), port.written.size());
    EXPECT_TRUE(expected == port.written);
  }
}

TEST_F(LengthRequestTest, HeaderCutShortByTheImageEndIsPaddedAndHasNoPayload) {
  // 9 bytes of a header: the length field's low byte is present, its high byte is not.
  const Bytes full = MakeBlock(7, 0x0120);
  auto block = std::make_unique<std::uint8_t[]>(9);
  std::copy(full.begin(), full.begin() + 9, block.get());
  UploadState.endBlock = 1;
  Bytes header(full.begin(), full.begin() + 9);
  header.resize(16, 0x00);
  const Bytes expected = PlayChip({
      {header, Frame(0x20)},  // payload length reads as 0x0020: even, not served
      {kAck, Frame(16)},
      {kAck, {}},
  });
  testing::internal::CaptureStdout();
  EXPECT_EQ(16, fw_upload_SendBlock(16, block.get(), 9, 0));
  EXPECT_EQ("\nNon-empty else statement\n", testing::internal::GetCapturedStdout());
  EXPECT_EQ(Hex(expected), Hex(port.written));
}

TEST_F(LengthRequestTest, FullTransferBufferNeverReadsPastItsEnd) {
  // Fills the whole transfer buffer: the header claims 0xFFFF payload bytes, and each buffer byte
  // from index 16 holds its index's low byte.
  std::uint8_t* buf = UploadState.transferBuf;
  const Bytes header = HeaderOf(MakeBlock(1, 0xFFFF));
  std::copy(header.begin(), header.end(), buf);
  for (std::uint32_t i = 16; i < TRANSFER_BUF_SIZE; ++i) buf[i] = static_cast<std::uint8_t>(i);
  Bytes payload(buf + 16, buf + TRANSFER_BUF_SIZE);
  payload.resize(0xFFFF, 0x00);  // the last 15 bytes do not fit the buffer
  const Bytes expected = PlayChip({
      {header, Frame(0xFFFF)},
      {Concat({kAck, payload}), Frame(16)},
      {kAck, {}},
  });
  EXPECT_EQ(16, fw_upload_SendBlock(16, buf, TRANSFER_BUF_SIZE, 0));
  EXPECT_TRUE(expected == port.written);
}

}  // namespace
