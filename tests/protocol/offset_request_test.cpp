/*
 * Drives fw_upload_ReadRequest and fw_upload_SendReply through the fixture's scripted port. Each
 * test sets UploadState.lastHeaderByte as if the header byte had already been read, then feeds
 * only the bytes that follow it. It then checks the request fields, the return value, any printed
 * text and the reply bytes written. A latched 0xA7 is read as a data request, 0xAB as a chip
 * announcement, and any other value reads nothing. A reply is a code byte, then an offset for a
 * NAK, then a CRC-8.
 */
#include "protocol/offset_request.h"

#include "protocol_fixture.h"

namespace {

using OffsetRequestTest = ProtocolTest;

// These are the bytes that follow the 0xA7 header, which reaches ReadRequest through
// lastHeaderByte instead. The tests use them as a request of length 512 at offset 16 whose last
// byte is a CRC that ReadRequest accepts.
const Bytes kRequest512At16 = {0x00, 0x02, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x79};  // after A7

TEST_F(OffsetRequestTest, GoodRequestFillsTheFieldsAndLeavesTheReplyToTheCaller) {
  UploadState.lastHeaderByte = 0xA7;
  port.Feed(kRequest512At16);
  // A return of 1 means the CRC matched, and the fields now hold the frame's values.
  EXPECT_EQ(1, fw_upload_ReadRequest(0));
  EXPECT_EQ(512, UploadState.reqLength);
  EXPECT_EQ(16u, UploadState.reqOffset);
  EXPECT_EQ(0, UploadState.reqError);
  EXPECT_EQ(0x79, UploadState.reqCrc8);
  // A good request writes nothing itself; the ACK goes out only when the caller calls SendReply,
  // as the next two lines show.
  EXPECT_TRUE(port.written.empty());

  fw_upload_SendReply(REPLY_ACK);
  EXPECT_EQ("7A 92", Hex(port.written));
}

TEST_F(OffsetRequestTest, RequestFieldsAreReadLittleEndian) {
  UploadState.lastHeaderByte = 0xA7;
  // The CRC-8 is computed over all nine bytes, header included, but the port is fed only the bytes
  // after it. ReadRequest must therefore fold the latched header into its check. Fields arrive low
  // byte first, so 34 12 reads as 0x1234.
  Bytes frame = {0xA7, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 0x84, 0x00};
  frame.push_back(fw_upload_Crc8(frame.data(), 9));
  port.Feed(Bytes(frame.begin() + 1, frame.end()));
  EXPECT_EQ(1, fw_upload_ReadRequest(0));
  EXPECT_EQ(0x1234, UploadState.reqLength);
  EXPECT_EQ(0x12345678u, UploadState.reqOffset);
  EXPECT_EQ(0x0084, UploadState.reqError);
}

TEST_F(OffsetRequestTest, BadCrcGetsTheCrcErrorReplyAndKeepsTheDamagedFields) {
  UploadState.lastHeaderByte = 0xA7;
  Bytes damaged = kRequest512At16;
  ASSERT_EQ(9u, damaged.size());
  // Only the CRC byte is replaced, so the check fails while the fields before it stay intact.
  damaged[8] = 0x78;
  port.Feed(damaged);
  // A failed check returns 0 and sends the CRC error reply 7C 80 itself. The received CRC and the
  // other fields are kept rather than cleared, and replyCode records what was sent.
  EXPECT_EQ(0, fw_upload_ReadRequest(1));
  EXPECT_EQ("7C 80", Hex(port.written));
  EXPECT_EQ(0x78, UploadState.reqCrc8);
  EXPECT_EQ(512, UploadState.reqLength);
  EXPECT_EQ(REPLY_CRC_ERROR, UploadState.replyCode);
}

TEST_F(OffsetRequestTest, SilenceAfterA7RepeatsThePreviousRequestOrFailsAtStart) {
  UploadState.lastHeaderByte = 0xA7;
  EXPECT_EQ(0, fw_upload_ReadRequest(0));  // all fields 0: CRC-8 of A7 00.. is not 0
  EXPECT_EQ("7C 80", Hex(port.written));

  // After a good request, a silent line leaves its fields in place and their CRC still matches.
  // ReadRequest therefore returns 1 again and sends nothing.
  port.written.clear();
  port.Feed(kRequest512At16);
  ASSERT_EQ(1, fw_upload_ReadRequest(0));
  EXPECT_EQ(1, fw_upload_ReadRequest(0));  // nothing arrives: the fields still hold that request
  EXPECT_EQ(512, UploadState.reqLength);
  EXPECT_EQ(16u, UploadState.reqOffset);
  EXPECT_TRUE(port.written.empty());
}

TEST_F(OffsetRequestTest, ChipAnnouncement) {
  struct Case {
    const char* name;
    std::uint8_t crc;
    std::int32_t argument;
    bool armed;
    bool unwinds;
    std::uint8_t result;
    const char* reply;
  };
  // Cases named good carry 0x94 and bad ones 0x95 as the CRC byte. The reply follows only from the
  // CRC. The return depends on the argument and the retry point: argument 1 returns 1 or 0,
  // argument 0 with an armed point throws RetryUnwind after replying, and argument 0 unarmed
  // returns like argument 1.
  const Case cases[] = {
      {"good_returns", 0x94, 1, true, false, 1, "7A 92"},
      {"good_in_transfer_unwinds", 0x94, 0, true, true, 0, "7A 92"},
      {"good_no_retry_point", 0x94, 0, false, false, 1, "7A 92"},
      {"bad_returns", 0x95, 1, true, false, 0, "7C 80"},
      {"bad_in_transfer_unwinds", 0x95, 0, true, true, 0, "7C 80"},
      {"bad_no_retry_point", 0x95, 0, false, false, 0, "7C 80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    port.written.clear();
    // These values are preset so that any overwrite by the announcement would show in the checks
    // at the end.
    UploadState.reqLength = 512;
    UploadState.reqOffset = 0x210;
    UploadState.reqError = 4;
    UploadState.reqCrc8 = 0x33;
    UploadState.lastHeaderByte = 0xAB;
    // Only the bytes after the 0xAB header are fed: the chip ID low byte first, the version, then
    // the CRC.
    port.Feed({0x34, 0x12, 0x01, c.crc});
    if (c.armed) fw_upload_ArmRetryPoint(); else fw_upload_DisarmRetryPoint();

    testing::internal::CaptureStdout();
    if (c.unwinds) {
      EXPECT_THROW(fw_upload_ReadRequest(c.argument), RetryUnwind);
    } else {
      EXPECT_EQ(c.result, fw_upload_ReadRequest(c.argument));
    }
    EXPECT_EQ("\nChipID is : 1234, Version is : 1\n", testing::internal::GetCapturedStdout());
    EXPECT_EQ(c.reply, Hex(port.written));
    // All four bytes are consumed in every case, including a bad CRC and an unwind.
    EXPECT_TRUE(port.input.empty());
    // An announcement is not a data request: the last request stays as it was.
    EXPECT_EQ(512, UploadState.reqLength);
    EXPECT_EQ(0x210u, UploadState.reqOffset);
    EXPECT_EQ(4, UploadState.reqError);
    EXPECT_EQ(0x33, UploadState.reqCrc8);
  }
}

TEST_F(OffsetRequestTest, AnnouncementPrintsInLowerCaseHex) {
  UploadState.lastHeaderByte = 0xAB;
  Bytes frame = {0xAB, 0xCD, 0xAB, 0xEF};
  // As with data requests, the CRC covers the 0xAB header byte, which is never fed.
  frame.push_back(fw_upload_Crc8(frame.data(), 4));
  port.Feed(Bytes(frame.begin() + 1, frame.end()));
  testing::internal::CaptureStdout();
  EXPECT_EQ(1, fw_upload_ReadRequest(1));
  EXPECT_EQ("\nChipID is : abcd, Version is : ef\n", testing::internal::GetCapturedStdout());
}

TEST_F(OffsetRequestTest, OtherHeaderBytesReadAndSendNothing) {
  // These are header bytes other than 0xA7 and 0xAB, zero included.
  for (std::uint8_t header : {std::uint8_t{0xA5}, std::uint8_t{0xAA}, std::uint8_t{0x00}}) {
    SCOPED_TRACE(header);
    UploadState.lastHeaderByte = header;
    port.input.clear();
    port.Feed(kRequest512At16);
    fw_upload_ArmRetryPoint();
    testing::internal::CaptureStdout();
    // With any other header, ReadRequest returns 1 and prints its fallback line. It reads none of
    // the fed bytes, writes nothing and leaves reqLength at the fixture's reset value of 0.
    EXPECT_EQ(1, fw_upload_ReadRequest(0));
    EXPECT_EQ("\nNon-empty else statement\n", testing::internal::GetCapturedStdout());
    EXPECT_EQ(kRequest512At16.size(), port.input.size());
    EXPECT_TRUE(port.written.empty());
    EXPECT_EQ(0, UploadState.reqLength);
  }
}

TEST_F(OffsetRequestTest, RepliesCarryTheirCrc8) {
  struct Case {
    const char* name;
    std::uint8_t code;
    std::uint32_t reqOffset;
    const char* wire;
    std::uint8_t replyCode;
    std::uint32_t replyOffset;  // the last NAK's offset stays through ACK and CRC error
  };
  // A NAK writes the code, then reqOffset low byte first, then a CRC-8, so 0x210 becomes 10 02 00
  // 00. ACK and CRC error write only the code and its CRC, and any other code is sent as a NAK.
  // The cases share state and must run in this order. replyOffset changes only on a NAK, so the
  // ACK and CRC error cases still show 0x210.
  const Case cases[] = {
      {"nak_210", 0x7B, 0x210, "7B 10 02 00 00 A9", 0x7B, 0x210},
      {"ack", 0x7A, 0x999, "7A 92", 0x7A, 0x210},
      {"crc_error", 0x7C, 0x999, "7C 80", 0x7C, 0x210},
      {"nak_16", 0x7B, 16, "7B 10 00 00 00 7F", 0x7B, 16},
      {"nak_1000", 0x7B, 0x1000, "7B 00 10 00 00 BA", 0x7B, 0x1000},
      {"other_code_is_nak", 0x55, 0x12345678, "", 0x7B, 0x12345678},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    port.written.clear();
    UploadState.reqOffset = c.reqOffset;
    fw_upload_SendReply(c.code);
    // An empty wire string marks the case whose expected frame is built with Crc8 rather than
    // written out.
    if (c.wire[0] != '\0') {
      EXPECT_EQ(c.wire, Hex(port.written));
    } else {
      Bytes nak = {0x7B, 0x78, 0x56, 0x34, 0x12};
      nak.push_back(fw_upload_Crc8(nak.data(), 5));
      EXPECT_EQ(Hex(nak), Hex(port.written));
    }
    EXPECT_EQ(c.replyCode, UploadState.replyCode);
    EXPECT_EQ(c.replyOffset, UploadState.replyOffset);
  }
}

}  // namespace
