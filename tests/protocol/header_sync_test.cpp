/*
 * Tests fw_upload_AwaitHeader, which reads the fake port one byte at a time until a header byte
 * arrives, stores it in UploadState.lastHeaderByte and picks the protocol mode from it. The first
 * header after a state reset latches the mode, and later headers only update lastHeaderByte. Each
 * non-header byte costs a 1 ms pause; the limit in milliseconds is measured on the port's virtual
 * clock, and 0 means no limit. On a timeout the call returns 0, clears lastHeaderByte and, unless
 * a mode is latched, falls back to length-request mode.
 */
#include "protocol/header_sync.h"

#include "protocol_fixture.h"

namespace {

using HeaderSyncTest = ProtocolTest;

TEST_F(HeaderSyncTest, EachHeaderByteEndsTheWaitAndSelectsItsMode) {
  struct Case {
    std::uint8_t header;
    std::uint8_t mode;
  };
  // A5 and AA select length-request mode; A7 and AB select offset-request mode.
  const Case cases[] = {{0xA5, MODE_LENGTH_REQUEST},
                        {0xAA, MODE_LENGTH_REQUEST},
                        {0xA7, MODE_OFFSET_REQUEST},
                        {0xAB, MODE_OFFSET_REQUEST}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    // The state is reset for each case, since a mode latched by the previous case would otherwise
    // stay.
    UploadState = UploadStateRecord{};
    port.input.clear();
    // The trailing 0x5A must stay unread, showing that the wait stops at the header byte itself.
    port.Feed({c.header, 0x5A});
    EXPECT_EQ(1, fw_upload_AwaitHeader(20000));
    EXPECT_EQ(c.header, UploadState.lastHeaderByte);
    EXPECT_EQ(c.mode, UploadState.protocolMode);
    EXPECT_EQ(1, UploadState.modeLatched);
    EXPECT_EQ(1u, port.input.size());  // nothing read past the header byte
  }
}

TEST_F(HeaderSyncTest, NoiseBeforeTheHeaderIsSkippedWithAPauseEach) {
  // A6 and A8 lie next to header values but are still noise; five noise bytes before the A7
  // header.
  port.Feed({0x00, 0x13, 0xA6, 0xA8, 0xFF, 0xA7});
  EXPECT_EQ(1, fw_upload_AwaitHeader(20000));
  EXPECT_EQ(0xA7, UploadState.lastHeaderByte);
  EXPECT_EQ(MODE_OFFSET_REQUEST, UploadState.protocolMode);
  EXPECT_EQ(1, UploadState.modeLatched);
  EXPECT_EQ(5u, port.sleptMs);  // one 1 ms pause per noise byte, none for the header
}

TEST_F(HeaderSyncTest, FirstHeaderOfTheProcessFixesTheMode) {
  struct Case {
    const char* name;
    std::uint8_t first;
    std::uint8_t later;
    std::uint8_t mode;
  };
  // In each case the second header would pick the other mode; the latched mode stays while
  // lastHeaderByte follows the later byte.
  const Case cases[] = {{"length_then_offset", 0xA5, 0xAB, MODE_LENGTH_REQUEST},
                        {"offset_then_length", 0xA7, 0xA5, MODE_OFFSET_REQUEST},
                        {"offset_then_aa", 0xAB, 0xAA, MODE_OFFSET_REQUEST}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UploadState = UploadStateRecord{};
    port.Feed({c.first, c.later});
    EXPECT_EQ(1, fw_upload_AwaitHeader(20000));
    EXPECT_EQ(1, fw_upload_AwaitHeader(20000));
    EXPECT_EQ(c.later, UploadState.lastHeaderByte);
    EXPECT_EQ(c.mode, UploadState.protocolMode);
    EXPECT_EQ(1, UploadState.modeLatched);
  }
}

TEST_F(HeaderSyncTest, SilentLineTimesOutStrictlyAfterTheLimit) {
  // Each empty read costs 2000 ms of virtual time, each pause 1 ms.
  struct Case {
    std::uint32_t limitMs;
    std::uint64_t endsAtMs;
  };
  // Trace for 20000: read n ends at 2000n + (n - 1) ms, so read 9 ends at 18008, within the limit,
  // and read 10 ends at 20009, past it.
  const Case cases[] = {
      {100, 2000},      // the first read alone overruns the limit
      {2000, 4001},     // exactly 2000 ms elapsed is not yet past the limit
      {20000, 20009},   // ten reads and nine pauses
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limitMs);
    UploadState = UploadStateRecord{};
    // Planted so the test can see that a timeout clears it.
    UploadState.lastHeaderByte = 0x42;
    port.nowMs = 0;
    EXPECT_EQ(0, fw_upload_AwaitHeader(c.limitMs));
    EXPECT_EQ(c.endsAtMs, port.nowMs);
    EXPECT_EQ(0, UploadState.lastHeaderByte);
    EXPECT_EQ(MODE_LENGTH_REQUEST, UploadState.protocolMode);
    EXPECT_EQ(0, UploadState.modeLatched);
  }
}

TEST_F(HeaderSyncTest, TimeOutLeavesALatchedModeAlone) {
  // Unlike the unlatched case above, a latched offset mode is not reset to length-request mode by
  // a timeout.
  UploadState.protocolMode = MODE_OFFSET_REQUEST;
  UploadState.modeLatched = 1;
  EXPECT_EQ(0, fw_upload_AwaitHeader(100));
  EXPECT_EQ(MODE_OFFSET_REQUEST, UploadState.protocolMode);
  EXPECT_EQ(1, UploadState.modeLatched);
}

TEST_F(HeaderSyncTest, ZeroLimitWaitsPastTwentySecondsOfNoise) {
  // 25000 noise bytes take 25000 ms of pauses: a limited wait gives up, an unlimited one does not.
  Bytes noise(25000, 0x00);
  // The header comes only after 25000 noise bytes.
  noise.push_back(0xAA);

  port.Feed(noise);
  EXPECT_EQ(0, fw_upload_AwaitHeader(20000));

  // Drops the noise the limited wait left unread, so the unlimited wait starts from the full 25000
  // bytes on a clock reset to 0.
  port.input.clear();
  port.Feed(noise);
  port.nowMs = 0;
  // The pauses add up to exactly 25000 ms; the header byte itself adds none.
  EXPECT_EQ(1, fw_upload_AwaitHeader(0));
  EXPECT_EQ(0xAA, UploadState.lastHeaderByte);
  EXPECT_EQ(25000u, port.nowMs);
}

}  // namespace
