// The chip behind a real UART: the test sets the slave's speed as an emulator passing the
// loader's rate on would (qemu's serial character device applies it with tcsetattr), and plays
// the loader's frames on the same side.
#include <gtest/gtest.h>

#include <termios.h>

#include <string>

#include "chipsim/session.h"
#include "scripted_loader.h"

namespace {

const Bytes kAck = {0x5A};
const Bytes kHeaderRequest = {0xA5, 0x10, 0x00, 0xEF, 0xFF};
const Bytes kEndRequest = {0xA5, 0x00, 0x00, 0xFF, 0xFF};

chipsim::Options UartOptions() {
  chipsim::Options options;
  options.uart = true;
  options.retryMs = 5000;  // every request here is answered: no repeats in between
  return options;
}

TEST_F(ScriptedLoader, UartChipWaitsForTheStartMarkerThenForTheFirstRate) {
  chipsim::Options options = UartOptions();
  options.startMarker = 9600;
  ASSERT_NO_FATAL_FAILURE(Start(options));
  ASSERT_NO_FATAL_FAILURE(MakeRaw(B115200));  // the emulator sets its own rate when it starts
  EXPECT_TRUE(ReadFrame(1, 300).empty()) << "the chip spoke before the start marker";
  Send({0x00});  // whatever the line carries meanwhile is not for the chip
  ASSERT_NO_FATAL_FAILURE(MakeRaw(B9600));
  EXPECT_TRUE(ReadFrame(1, 300).empty()) << "the chip spoke at the marker's rate";
  ASSERT_NO_FATAL_FAILURE(MakeRaw(B115200));  // the loader opens its port
  EXPECT_EQ(kHeaderRequest, ReadFrame(5));
  const Bytes entry = EndLengthRunWithAnEntryBlock();

  EXPECT_TRUE(report_.markerSeen);
  EXPECT_TRUE(report_.completed);
  EXPECT_EQ(entry, report_.assembled);
  EXPECT_EQ(1u, report_.ignoredBytes);
  EXPECT_TRUE(report_.errors.empty()) << report_.errors.front();
}

TEST_F(ScriptedLoader, UartChipIgnoresTheLineWhileItRunsAtAnotherRate) {
  chipsim::Options options = UartOptions();
  options.retryMs = 300;
  ASSERT_NO_FATAL_FAILURE(Start(options));
  ASSERT_NO_FATAL_FAILURE(MakeRaw(B115200));
  ASSERT_EQ(kHeaderRequest, ReadFrame(5));
  ASSERT_NO_FATAL_FAILURE(MakeRaw(B57600));
  // The chip notices a new rate within a 20 ms slice; what was waiting on the line by then had
  // crossed it before the change, as an emulated UART's last bytes do.
  usleep(100000);
  const Bytes header = Header(chipsim::kCmdEntry, 0, 0);
  Send(Joined(kAck, header));  // garbage to a chip at 115200
  EXPECT_TRUE(ReadFrame(1, 700).empty()) << "the chip repeated its request at the wrong rate";
  ASSERT_NO_FATAL_FAILURE(MakeRaw(B115200));
  EXPECT_EQ(kHeaderRequest, ReadFrame(5, 2000));  // asked again once the rate is right
  Send(Joined(kAck, header));
  EXPECT_EQ(kEndRequest, ReadFrame(5));
  Send(kAck);
  runner_.join();

  EXPECT_TRUE(report_.completed);
  EXPECT_EQ(header, report_.assembled);
  EXPECT_EQ(17u, report_.ignoredBytes);
  EXPECT_GE(report_.silencedWrites, 1u);
  EXPECT_TRUE(report_.errors.empty()) << report_.errors.front();
}

// After the switch's payload the chip runs at the switch's rate: silent until the line runs at
// it too, whatever other rate it passes through. An emulator that passes no rate on leaves the
// line as it is: the chip then goes on right after the payload.
TEST_F(ScriptedLoader, UartChipFollowsTheSwitchWhenTheLineTakesItsRate) {
  const Bytes switchHeader = {5, 0, 0, 0, 0, 0, 0, 0, 0x34, 0, 0, 0, 0x79, 0x25, 0x48, 0x49};
  const Bytes payload115200 = {0x8f, 0x00, 0x00, 0x7f, 0xfd, 0xf6, 0x75, 0x00, 0x90, 0x00, 0x00, 0x7f, 0x10,
                               0x00, 0x00, 0x00, 0x91, 0x00, 0x00, 0x7f, 0x22, 0x00, 0x00, 0x00, 0x92, 0x00,
                               0x00, 0x7f, 0x01, 0x00, 0x00, 0x00, 0x93, 0x00, 0x00, 0x7f, 0xc7, 0x00, 0x00,
                               0x00, 0x94, 0x00, 0x00, 0x7f, 0xc7, 0x00, 0x00, 0x00, 0xad, 0x7f, 0x3c, 0x05};
  for (const bool ratePassedOn : {true, false}) {
    SCOPED_TRACE(ratePassedOn ? "rate passed on" : "rate not passed on");
    Finish();
    chipsim::Options options = UartOptions();
    options.firstRate = 57600;
    options.secondRate = 115200;
    options.verifyLineSpeed = ratePassedOn;
    options.startMarker = 57600;  // holds the chip back until the line is raw, rate or not
    ASSERT_NO_FATAL_FAILURE(Start(options));
    ASSERT_NO_FATAL_FAILURE(MakeRaw(B57600));
    ASSERT_EQ(kHeaderRequest, ReadFrame(5));
    Send(Joined(kAck, switchHeader));
    ASSERT_EQ((Bytes{0xA5, 0x34, 0x00, 0xCB, 0xFF}), ReadFrame(5));
    Send(Joined(kAck, payload115200));
    if (ratePassedOn) {
      EXPECT_TRUE(ReadFrame(1, 300).empty()) << "the chip spoke at the first rate after the switch";
      Send({0x00});
      ASSERT_NO_FATAL_FAILURE(MakeRaw(B9600));  // neither rate
      EXPECT_TRUE(ReadFrame(1, 300).empty()) << "the chip spoke at a rate it does not run at";
      ASSERT_NO_FATAL_FAILURE(MakeRaw(B115200));
    }
    EXPECT_EQ(kHeaderRequest, ReadFrame(5));
    const Bytes entry = EndLengthRunWithAnEntryBlock();

    EXPECT_TRUE(report_.completed);
    EXPECT_TRUE(report_.switchPayloadChecked);
    EXPECT_EQ(115200, report_.switchRate);
    EXPECT_TRUE(report_.secondLineOk);
    EXPECT_EQ(entry, report_.assembled);
    EXPECT_EQ(ratePassedOn ? 1u : 0u, report_.ignoredBytes);
    EXPECT_TRUE(report_.errors.empty()) << report_.errors.front();
  }
}

}  // namespace
