// The chip's end of the line against a scripted loader: the unplug fault at each of its points,
// the USB adapter's latency timer, and input left on the line before the loader opens it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "chipsim/crc.h"
#include "chipsim/session.h"
#include "scripted_loader.h"

namespace {

using chipsim::Protocol;
using chipsim::UnplugPoint;

Bytes OffsetRequest(std::uint16_t count, std::uint32_t offset) {
  Bytes frame = {0xA7, static_cast<std::uint8_t>(count), static_cast<std::uint8_t>(count >> 8),
                 static_cast<std::uint8_t>(offset), static_cast<std::uint8_t>(offset >> 8),
                 static_cast<std::uint8_t>(offset >> 16), static_cast<std::uint8_t>(offset >> 24), 0, 0, 0};
  frame[9] = chipsim::Crc8(frame.data(), 9);
  return frame;
}

// One turn of a scripted exchange: the chip's request, then the loader's answer.
struct Turn {
  Bytes request;
  Bytes answer;
};

const Bytes kLengthAck = {0x5A};
const Bytes kOffsetAck = {0x7A, 0x92};
const Bytes kBootBlock = {7, 0, 0, 0, 0x70, 0, 0, 0, 0, 0, 0, 0, 0x5b, 0x88, 0xf8, 0xba};
const Bytes kSwitchHeader = {5, 0, 0, 0, 0, 0, 0, 0, 0x34, 0, 0, 0, 0x79, 0x25, 0x48, 0x49};
const Bytes kHeaderRequest = {0xA5, 0x10, 0x00, 0xEF, 0xFF};

// The chip closes its end where it is asked to: the loader then finds its port hung up as after
// a pulled cable (poll reports the hang-up, read gives 0, write fails with EIO) and the port's
// device node gone; the chip stops and reports where it unplugged.
TEST_F(ScriptedLoader, UnplugHangsTheLoadersPortUpWhereAsked) {
  const Bytes header = Header(1, 0x100000, 4);
  const Bytes payload = {1, 2, 3, 4};
  const std::size_t imageSize = 2 * header.size() + payload.size();  // the payload's block, then the last one
  struct Case {
    const char* name;
    Protocol protocol;
    UnplugPoint at;
    std::int32_t secondRate;
    std::vector<Turn> turns;    // played before the unplug
    std::size_t imageBytesIn;   // image bytes the chip has when it unplugs
  };
  const Case cases[] = {
      {"length sync", Protocol::kLengthRequest, UnplugPoint::kSync, 0, {}, 0},
      {"offset sync", Protocol::kOffsetRequest, UnplugPoint::kSync, 0, {{OffsetRequest(16, 0), Joined(kOffsetAck, kBootBlock)}}, 0},
      {"length switch", Protocol::kLengthRequest, UnplugPoint::kSwitch, 3000000,
       {{kHeaderRequest, Joined(kLengthAck, kSwitchHeader)}}, 0},
      {"offset switch", Protocol::kOffsetRequest, UnplugPoint::kSwitch, 3000000,
       {{OffsetRequest(16, 0), Joined(kOffsetAck, kBootBlock)}, {OffsetRequest(16, 16), Joined(kOffsetAck, kSwitchHeader)}},
       0},
      // Half of the image is in once the payload has arrived, before the last block's header.
      {"length transfer", Protocol::kLengthRequest, UnplugPoint::kTransfer, 0,
       {{kHeaderRequest, Joined(kLengthAck, header)}, {{0xA5, 0x04, 0x00, 0xFB, 0xFF}, Joined(kLengthAck, payload)}},
       20},
      {"offset transfer", Protocol::kOffsetRequest, UnplugPoint::kTransfer, 0,
       {{OffsetRequest(16, 0), Joined(kOffsetAck, kBootBlock)},
        {OffsetRequest(16, 16), Joined(kOffsetAck, header)},
        {OffsetRequest(4, 32), Joined(kOffsetAck, payload)}},
       20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Finish();
    chipsim::Options options;
    options.protocol = c.protocol;
    options.secondRate = c.secondRate;
    options.retryMs = 5000;  // every request here is answered: no repeats in between
    options.faults = chipsim::FaultBit(chipsim::Fault::kUnplug);
    options.unplugAt = c.at;
    options.imageSize = imageSize;
    std::vector<std::size_t> halfImageCalls;  // image bytes in at each call
    options.atHalfImage = [&halfImageCalls](std::size_t in) { halfImageCalls.push_back(in); };
    ASSERT_NO_FATAL_FAILURE(Start(options));
    ASSERT_NO_FATAL_FAILURE(MakeRaw(B115200));
    for (const Turn& turn : c.turns) {
      ASSERT_EQ(turn.request, ReadFrame(turn.request.size()));
      Send(turn.answer);
    }

    pollfd hangup{fd_, POLLIN, 0};
    ASSERT_EQ(1, poll(&hangup, 1, 2000));
    EXPECT_NE(0, hangup.revents & POLLHUP);
    std::uint8_t byte = 0;
    // End of file once the kernel's hang-up has run; EIO while the far end is closed and it has
    // not run yet. A byte would be one the chip sent before it unplugged.
    errno = 0;
    const ssize_t got = read(fd_, &byte, 1);
    EXPECT_TRUE(got == 0 || (got == -1 && errno == EIO)) << "read gave " << got << ", " << std::strerror(errno)
                                                         << ": the chip sent more before it unplugged";
    errno = 0;
    EXPECT_EQ(-1, write(fd_, &byte, 1));
    EXPECT_EQ(EIO, errno);
    errno = 0;
    EXPECT_EQ(-1, open(port_.c_str(), O_RDWR | O_NOCTTY));
    EXPECT_EQ(ENOENT, errno);
    runner_.join();

    EXPECT_TRUE(report_.unplugged);
    EXPECT_EQ(c.at, report_.unpluggedAt);
    EXPECT_FALSE(report_.completed);
    EXPECT_FALSE(report_.stopped);
    EXPECT_EQ(c.imageBytesIn, report_.assembled.size());
    ASSERT_EQ(1u, report_.faults.size());
    EXPECT_EQ(chipsim::Fault::kUnplug, report_.faults[0].fault);
    EXPECT_TRUE(report_.errors.empty()) << report_.errors.front();
    // The middle of the transfer comes once, and only where the transfer got that far.
    EXPECT_EQ(c.at == UnplugPoint::kTransfer ? std::vector<std::size_t>{c.imageBytesIn} : std::vector<std::size_t>{},
              halfImageCalls);
  }
}

// Behind an adapter the request waits for the latency timer and then reaches the loader whole;
// the loader's answer goes straight to the chip. (Only the lower bound is checked: the chip may
// be late on a busy machine, never early.)
TEST_F(ScriptedLoader, AdapterHoldsTheChipsRequestUntilItsTimerRunsOut) {
  chipsim::Options options;
  options.retryMs = 5000;
  options.adapterLatencyMs = 250;
  ASSERT_NO_FATAL_FAILURE(Start(options));
  ASSERT_NO_FATAL_FAILURE(MakeRaw(B115200));
  EXPECT_TRUE(ReadFrame(1, 150).empty()) << "the request passed the adapter before its timer ran out";
  pollfd wait{fd_, POLLIN, 0};
  ASSERT_EQ(1, poll(&wait, 1, 2000));
  std::uint8_t frame[16] = {};
  EXPECT_EQ(5, read(fd_, frame, sizeof frame)) << "the request came in pieces";
  EXPECT_EQ(kHeaderRequest, Bytes(frame, frame + 5));
  const Bytes entry = EndLengthRunWithAnEntryBlock();
  EXPECT_TRUE(report_.completed);
  EXPECT_EQ(entry, report_.assembled);
  EXPECT_TRUE(report_.errors.empty()) << report_.errors.front();
}

// Stale input waits for whoever opens the port: a loader that does not flush reads it ahead of the
// chip's first request. The chip does not hear it echoed back, which would count as bytes that
// answered no request.
TEST_F(ScriptedLoader, StaleInputWaitsOnTheLineAheadOfTheFirstRequest) {
  chipsim::Options options;
  options.retryMs = 5000;
  options.staleInput = {0xA5, 0xA5, 0x10, 0x00};
  ASSERT_NO_FATAL_FAILURE(Start(options));
  ASSERT_NO_FATAL_FAILURE(MakeRaw(B115200));  // without a flush
  EXPECT_EQ(Joined(options.staleInput, kHeaderRequest), ReadFrame(9));
  EndLengthRunWithAnEntryBlock();
  EXPECT_TRUE(report_.completed);
  EXPECT_TRUE(report_.errors.empty()) << report_.errors.front();
}

}  // namespace
