// The baud-rate switch run on its own: the command block in both protocols, the reopening at the
// second rate, the single fallback to the first rate and the failure after it.
#include "download/baud_switch.h"
#include "download_fixture.h"

namespace {

// Handle the port holds before the switch. A refused rate must leave it in UploadState.portFd, and
// a successful switch closes exactly this handle before reopening.
constexpr std::int32_t kPort = 5;
// Rate of the single fallback reopening. The tests expect that reopening with flow control 0,
// while every reopening at the second rate uses 1.
constexpr std::int32_t kFirstRate = 57600;

// The 16 bytes the loader must write as the command block's header in both protocols. The offset
// protocol also keeps a copy in UploadState.switchHeader.
const Bytes kSwitchHeader{0x05, 0, 0, 0, 0, 0, 0, 0, 0x34, 0, 0, 0, 0x79, 0x25, 0x48, 0x49};
// The 52-byte payload the loader must write when the second rate is 115200. Every request for 52
// bytes is served with all of it.
const Bytes kPayload115200{0x8f, 0x00, 0x00, 0x7f, 0xfd, 0xf6, 0x75, 0x00, 0x90, 0x00, 0x00, 0x7f, 0x10,
                           0x00, 0x00, 0x00, 0x91, 0x00, 0x00, 0x7f, 0x22, 0x00, 0x00, 0x00, 0x92, 0x00,
                           0x00, 0x7f, 0x01, 0x00, 0x00, 0x00, 0x93, 0x00, 0x00, 0x7f, 0xc7, 0x00, 0x00,
                           0x00, 0x94, 0x00, 0x00, 0x7f, 0xc7, 0x00, 0x00, 0x00, 0xad, 0x7f, 0x3c, 0x05};
// The 52-byte payload expected when the second rate is 3000000, served in the same place as the
// 115200 one.
const Bytes kPayload3M{0x8f, 0x00, 0x00, 0x7f, 0x00, 0x00, 0xc0, 0x00, 0x90, 0x00, 0x00, 0x7f, 0x01,
                       0x00, 0x00, 0x00, 0x91, 0x00, 0x00, 0x7f, 0x22, 0x00, 0x00, 0x00, 0x92, 0x00,
                       0x00, 0x7f, 0x01, 0x00, 0x00, 0x00, 0x93, 0x00, 0x00, 0x7f, 0xc7, 0x00, 0x00,
                       0x00, 0x94, 0x00, 0x00, 0x7f, 0xc7, 0x00, 0x00, 0x00, 0x5c, 0x19, 0x8e, 0x02};

// Calls fw_upload_SwitchBaudRate on its own, with the state prepared as if the driver had opened
// the port and synchronised.
class SwitchTest : public DownloadTest {
 protected:
  void SetUp() override {
    DownloadTest::SetUp();
    // Without a handle in the state, nothing would be closed before reopening, and the refusal
    // case could not show that the handle survives.
    UploadState.portFd = kPort;
  }

  // The request that ended synchronisation in the offset protocol, read and not answered.
  void PendingRequest(std::uint16_t length, std::uint32_t offset) {
    // With requestPending true, the switch must answer this stored request before reading
    // anything. Offset 16 asks for the header, and offset 32 asks for the payload.
    Latch(MODE_OFFSET_REQUEST);
    UploadState.lastHeaderByte = 0xA7;
    UploadState.reqLength = length;
    UploadState.reqOffset = offset;
    UploadState.reqError = 0;
  }

  std::int32_t Switch(std::int32_t secondRate, bool requestPending) {
    // Stays -1 if the loader hangs: CaptureStdout catches LoaderHung, records the failure and
    // returns before the result is assigned.
    std::int32_t result = -1;
    output = CaptureStdout([&] { result = fw_upload_SwitchBaudRate("/dev/ttyTEST", kFirstRate, secondRate, requestPending); });
    return result;
  }

  void ExpectOpens(const std::vector<std::pair<std::int32_t, std::uint8_t>>& expected) {
    // ASSERT rather than EXPECT, so the loop below never indexes past the recorded openings.
    ASSERT_EQ(port.opens.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(port.opens[i].portName, "/dev/ttyTEST");
      EXPECT_EQ(port.opens[i].baudRate, expected[i].first);
      EXPECT_EQ(port.opens[i].flowControl, expected[i].second);
    }
  }

  std::string output;
};

TEST_F(SwitchTest, UnsupportedRateIsRefusedBeforeAnyTraffic) {
  // 115201 and 2999999 sit one step from the supported rates, so only exact matches may pass. -1
  // checks that a negative rate is refused too.
  for (std::int32_t rate : {9600, 115201, 2999999, -1}) {
    SCOPED_TRACE(rate);
    ResetForCase();
    PendingRequest(16, 16);
    // This byte must still be waiting afterwards (size 1): the refusal comes before any read,
    // write, close or open.
    port.Feed({0xA7});
    EXPECT_EQ(Switch(rate, true), 6);
    EXPECT_EQ(output, "\nSecond baud rate " + std::to_string(rate) +
                          " is not support\n\nTarnstep only supports the baud rate as 115200  3000000 \n");
    EXPECT_TRUE(port.written.empty());
    EXPECT_TRUE(port.opens.empty());
    EXPECT_TRUE(port.closes.empty());
    EXPECT_EQ(port.input.size(), 1u);
    EXPECT_EQ(UploadState.portFd, kPort);
  }
}

TEST_F(SwitchTest, OffsetProtocolServesTheCommandBlockAndReopensAtTheSecondRate) {
  struct Case {
    std::int32_t rate;
    const Bytes& payload;
  };
  for (const Case& c : {Case{115200, kPayload115200}, Case{3000000, kPayload3M}}) {
    SCOPED_TRACE(c.rate);
    ResetForCase();
    PendingRequest(16, 16);
    port.openResults = {9};
    // The first turn sends nothing, because the pending request already sits in the state. The
    // loader's ack plus header (2 + 16) releases the payload request at offset 32, and ack plus 52
    // releases 0xAB at the new rate.
    PlayChip({
        {{}, 2 + 16},
        {DataRequest(52, 32), 2 + 52},
        {{0xAB}, 0},  // any header byte at the new rate proves the switch
    });
    EXPECT_EQ(Switch(c.rate, true), 0);
    EXPECT_EQ(Hex(port.written), Hex(Concat({kAck, kSwitchHeader, kAck, c.payload})));
    EXPECT_EQ(port.closes, std::vector<std::int32_t>{kPort});
    ExpectOpens({{c.rate, 1}});
    EXPECT_EQ(UploadState.portFd, 9);
    // 16 header bytes + 52 payload bytes = 68 bytes of the chip's offset space used by the command
    // block.
    EXPECT_EQ(UploadState.switchConsumed, 68u);
    EXPECT_EQ(Hex(Bytes(reinterpret_cast<const std::uint8_t*>(&UploadState.switchHeader),
                        reinterpret_cast<const std::uint8_t*>(&UploadState.switchHeader) + 16)),
              Hex(kSwitchHeader));
    // A successful switch prints nothing.
    EXPECT_EQ(output, "");
    EXPECT_TRUE(ChipFinished());
  }
}

TEST_F(SwitchTest, OffsetProtocolPayloadRequestOfAnyLengthSwitchesAtOnce) {
  struct Case {
    std::uint16_t length;
    Bytes sent;
  };
  // The pending request already points at the payload (offset 32), so no header is written.
  // Whatever length it asks for, the port is reopened right after that one reply.
  const Case cases[] = {
      {20, Slice(kPayload115200, 0, 20)},
      {52, kPayload115200},
      {60, Concat({kPayload115200, Zeros(8)})},  // beyond the payload: zeros up to the count
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    ResetForCase();
    PendingRequest(c.length, 32);
    PlayChip({{{}, 2 + c.sent.size()}, {{0xA7}, 0}});
    EXPECT_EQ(Switch(115200, true), 0);
    EXPECT_EQ(Hex(port.written), Hex(Concat({kAck, c.sent})));
    ExpectOpens({{115200, 1}});
    // The consumed count follows the request rather than the payload: 20 + 16 = 36, 52 + 16 = 68,
    // 60 + 16 = 76.
    EXPECT_EQ(UploadState.switchConsumed, c.length + 16u);
  }
}

TEST_F(SwitchTest, OffsetProtocolRequestsThatDoNotAdvanceTheExchange) {
  // With no pending request, the switch reads requests itself. The awaits are the reply sizes: a
  // NAK is 6 bytes (1 + 4 offset + CRC), and an ack or CRC error is 2.
  Latch(MODE_OFFSET_REQUEST);
  Bytes badCrc = DataRequest(16, 16);
  // Flipping a bit of the trailing CRC byte makes the frame fail its check, so it is answered with
  // kCrcError.
  badCrc.back() ^= 0x80;
  PlayChip({
      {DataRequest(16, 16, 0x02), 6},  // error flags: flush, NAK
      {Announcement(0x4321, 2), 2},     // answered by the reader, ignored here
      {DataRequest(0, 16), 0},          // nothing asked for: no reply
      {badCrc, 2},                      // CRC error reply
      {DataRequest(16, 16), 2 + 16},
      {DataRequest(52, 32), 2 + 52},
      {{0xA7}, 0},
  });
  EXPECT_EQ(Switch(3000000, false), 0);
  EXPECT_EQ(Hex(port.written), Hex(Concat({Nak(16), kAck, kCrcError, kAck, kSwitchHeader, kAck, kPayload3M})));
  // Only the error-flag request flushes the input; the announcement, the zero-length request and
  // the damaged frame do not.
  EXPECT_EQ(port.inputFlushes, 1);
  // The announcement's chip id is printed in hex and its version in decimal, while the ack sent
  // for it stays outside the command block.
  EXPECT_EQ(output, "\nChipID is : 4321, Version is : 2\n");
  ExpectOpens({{3000000, 1}});
  EXPECT_EQ(UploadState.switchConsumed, 68u);
}

TEST_F(SwitchTest, LengthProtocolServesTheCommandBlock) {
  Bytes badPair = LengthRequest(16);
  // LengthRequest(16) carries the count's complement in bytes 3 and 4. Zeroing the high complement
  // byte breaks the pair, so the loader answers with kLengthNak.
  badPair[4] = 0;
  struct Case {
    const char* name;
    std::vector<ChipStep> chip;
    Bytes written;
  };
  // Unlike the offset protocol, any request other than the header's gets the full 52-byte payload.
  // Requests for 20 or 60 both receive exactly 52 bytes after the ack.
  const Case cases[] = {
      {"a header request serves the block, payload on the next request",
       {{LengthRequest(16), 1 + 16}, {LengthRequest(52), 1 + 52}},
       Concat({kLengthAck, kSwitchHeader, kLengthAck, kPayload115200})},
      {"a request for 20 gets the whole payload",
       {{LengthRequest(20), 1 + 52}},
       Concat({kLengthAck, kPayload115200})},
      {"a request for 52 gets the payload", {{LengthRequest(52), 1 + 52}}, Concat({kLengthAck, kPayload115200})},
      {"a request beyond the payload gets the payload alone",
       {{LengthRequest(60), 1 + 52}},
       Concat({kLengthAck, kPayload115200})},
      {"a rejected request leads back to the header wait",
       {{badPair, 1}, {LengthRequest(52), 1 + 52}},
       Concat({kLengthNak, kLengthAck, kPayload115200})},
      {"a valid request announced by 0xAA is acknowledged and not served",
       {{LengthRequest(16, 0xAA), 1}, {LengthRequest(52), 1 + 52}},
       Concat({kLengthAck, kLengthAck, kPayload115200})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetForCase();
    Latch(MODE_LENGTH_REQUEST);
    std::vector<ChipStep> chip = c.chip;
    // The chip's first header byte at the new rate ends every case. The switch returns once it
    // sees it.
    chip.push_back({{0xA5}, 0});
    PlayChip(chip);
    EXPECT_EQ(Switch(115200, false), 0);
    EXPECT_EQ(Hex(port.written), Hex(c.written));
    ExpectOpens({{115200, 1}});
    // The length protocol has no offsets to shift, so nothing is counted as consumed.
    EXPECT_EQ(UploadState.switchConsumed, 0u);
    EXPECT_TRUE(ChipFinished());
    // A completed switch leaves no retry point armed.
    EXPECT_FALSE(fw_upload_RetryPointArmed());
  }
}

TEST_F(SwitchTest, ChipMayTakeItsTimeBeforeTheCommandIsSent) {
  Latch(MODE_OFFSET_REQUEST);
  PlayChip({{{}, 2 + 16}, {DataRequest(52, 32), 2 + 52}, {{0xA7}, 0}});
  FeedLater(90000, DataRequest(16, 16));  // long past the 20000 ms that limit later waits
  EXPECT_EQ(Switch(115200, false), 0);
  // The virtual clock really advanced to the late request, so the loader waited rather than timing
  // out.
  EXPECT_GE(port.nowMs, 90000u);
  ExpectOpens({{115200, 1}});
  EXPECT_EQ(Hex(port.written), Hex(Concat({kAck, kSwitchHeader, kAck, kPayload115200})));
}

// The chip took the command's header and fell silent: the payload never went out, so the loader
// stays at the first rate and waits for the chip as long as it did before the command.
TEST_F(SwitchTest, LengthProtocolChipSilentAfterTheCommandHeaderIsWaitedForAgain) {
  Latch(MODE_LENGTH_REQUEST);
  // The middle turn sends nothing. The request for the payload only arrives through FeedLater at
  // 90000 ms, and the 0xA5 follows once ack plus payload (53 bytes) are written.
  PlayChip({{LengthRequest(16), 1 + 16}, {{}, 1 + 52}, {{0xA5}, 0}});
  FeedLater(90000, LengthRequest(52));
  EXPECT_EQ(Switch(115200, false), 0);
  EXPECT_GE(port.nowMs, 90000u);
  ExpectOpens({{115200, 1}});
  EXPECT_EQ(Hex(port.written), Hex(Concat({kLengthAck, kSwitchHeader, kLengthAck, kPayload115200})));
  EXPECT_TRUE(ChipFinished());
}

// The order runs as follows. Header and payload are sent, then the second rate opens and stays
// silent. The fallback at 57600 runs without flow control, and FeedOnOpen(2) makes the chip start
// over. The block is served again, the second rate reopens, and 0xAA proves the switch.
TEST_F(SwitchTest, SilenceAtTheSecondRateFallsBackOnceToTheFirstRate) {
  Latch(MODE_LENGTH_REQUEST);
  PlayChip({
      {LengthRequest(16), 1 + 16},
      {LengthRequest(52), 1 + 52},  // then silent at the second rate
      {{}, 1 + 16},
      {LengthRequest(52), 1 + 52},
      {{0xAA}, 0},
  });
  FeedOnOpen(2, LengthRequest(16));  // the chip starts over at the first rate
  EXPECT_EQ(Switch(3000000, false), 0);
  ExpectOpens({{3000000, 1}, {kFirstRate, 0}, {3000000, 1}});
  // The handles closed are kPort, the first second-rate handle and the fallback handle, one before
  // each of the three reopenings.
  EXPECT_EQ(port.closes.size(), 3u);
  EXPECT_EQ(Hex(port.written),
            Hex(Concat({kLengthAck, kSwitchHeader, kLengthAck, kPayload3M, kLengthAck, kSwitchHeader, kLengthAck, kPayload3M})));
  EXPECT_EQ(output, "");
  EXPECT_TRUE(ChipFinished());
}

TEST_F(SwitchTest, SilenceAfterTheFallbackFails) {
  struct Case {
    const char* name;
    bool chipAnswersAtFirstRate;
    std::size_t opens;
  };
  // The first case ends after two openings, because the fallback hears nothing and no further
  // reopening happens. The second case shows the fallback is taken only once: a second silence at
  // the second rate fails rather than falling back again.
  const Case cases[] = {
      {"silent at the first rate", false, 2},
      {"silent at the second rate again: no second fallback", true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetForCase();
    PendingRequest(16, 16);
    PlayChip({{{}, 2 + 16}, {DataRequest(52, 32), 2 + 52}, {{}, 2 + 16}, {DataRequest(52, 32), 2 + 52}});
    if (c.chipAnswersAtFirstRate) FeedOnOpen(2, DataRequest(16, 16));
    const std::uint64_t start = port.nowMs;
    EXPECT_EQ(Switch(115200, true), 6);
    EXPECT_EQ(output, "\n0xa5 or 0xaa is not received after changing baud rate in 2s.\n");
    ASSERT_EQ(port.opens.size(), c.opens);
    EXPECT_EQ(port.opens[1].baudRate, kFirstRate);
    EXPECT_EQ(port.opens[1].flowControl, 0);
    // More than 40000 virtual ms pass, the length of two silent 20000 ms waits in each case.
    EXPECT_GT(port.nowMs - start, 40000u);
    // A failed switch leaves no consumed bytes behind.
    EXPECT_EQ(UploadState.switchConsumed, 0u);
  }
}

// A reopening that fails leaves no port: the switch fails at once with result 6, at every
// reopening, rather than going on to wait 20000 ms on a handle that cannot deliver.
TEST_F(SwitchTest, FailedReopeningFailsTheSwitchAtOnce) {
  struct Case {
    const char* name;
    ProtocolMode mode;
    std::vector<std::int32_t> openResults;
    std::vector<ChipStep> chip;
    std::size_t opens;
    std::uint64_t waitedMs;  // the fallback's 20000 ms of silence at the second rate, if any
  };
  // In the last case the reopening at the second rate returns 7 and stays silent for 20000 ms.
  // Only the fallback reopening to the first rate fails, so that wait is allowed for in waitedMs.
  const Case cases[] = {
      {"length protocol: block served, reopening failed", MODE_LENGTH_REQUEST, {INVALID_PORT},
       {{LengthRequest(16), 1 + 16}, {LengthRequest(52), 1 + 52}}, 1, 0},
      {"length protocol: payload for another count, reopening failed", MODE_LENGTH_REQUEST, {INVALID_PORT},
       {{LengthRequest(20), 1 + 52}}, 1, 0},
      {"offset protocol: payload served, reopening failed", MODE_OFFSET_REQUEST, {INVALID_PORT},
       {{DataRequest(16, 16), 2 + 16}, {DataRequest(52, 32), 2 + 52}}, 1, 0},
      {"fallback reopening failed", MODE_OFFSET_REQUEST, {7, INVALID_PORT},
       {{DataRequest(16, 16), 2 + 16}, {DataRequest(52, 32), 2 + 52}}, 2, 20000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetForCase();
    Latch(c.mode);
    port.openResults = c.openResults;
    PlayChip(c.chip);
    const std::uint64_t start = port.nowMs;
    EXPECT_EQ(Switch(115200, false), 6);
    EXPECT_EQ(port.opens.size(), c.opens);
    // A failed reopening leaves the state without a usable handle.
    EXPECT_EQ(UploadState.portFd, INVALID_PORT);
    EXPECT_EQ(output, "");
    EXPECT_EQ(UploadState.switchConsumed, 0u);
    // The 2000 ms slack covers the clock steps of busy polling; anything longer would mean a wait
    // after the failure.
    EXPECT_LE(port.nowMs - start, c.waitedMs + 2000) << "virtual ms waited after the failed reopening";
  }
}

}  // namespace
