/*
 * Plays the chip's side of the offset-request protocol, where each request is a 10-byte frame
 * giving a count, an offset and an error code, sealed with a CRC-8, and the loader answers ACK,
 * NAK with an offset, or CRC error. Play optionally announces the chip, reads the boot block (or
 * runs the six-refusal sync fault instead), then hands over to FetchImage. FetchImage walks the
 * image header by header, asking for each payload through FetchPayload and injecting the faults
 * that Take selects at fixed points. The assembled bytes and block records in report_ are shared
 * state, and a restart fault clears them.
 */
#include "chipsim/offset_chip.h"

#include <algorithm>
#include <cstring>

#include "chipsim/crc.h"
#include "chipsim/image.h"
#include "chipsim/text.h"

namespace chipsim {

namespace {

constexpr std::uint8_t kOffsetHeader = 0xA7;
constexpr std::uint8_t kAnnounceHeader = 0xAB;
constexpr std::uint8_t kOffsetAck = 0x7A;
constexpr std::uint8_t kOffsetNak = 0x7B;
constexpr std::uint8_t kOffsetCrcError = 0x7C;
// Error codes carried in a request's last 16-bit field: one asks the loader to send the same range
// again, the other to start the image over.
constexpr std::uint16_t kErrResend = 0x04;
constexpr std::uint16_t kErrRestart = 0x80;

// Refusals that the loader must answer as `expect`.
Send Refused(Reply expect, std::uint32_t nakOffset = 0) {
  Send send;
  send.expect = expect;
  send.nakOffset = nakOffset;
  return send;
}

}  // namespace

std::vector<std::uint8_t> OffsetFrame(std::uint16_t count, std::uint32_t offset, std::uint16_t error) {
  std::vector<std::uint8_t> frame(10);
  frame[0] = kOffsetHeader;
  PutLittleEndian16(&frame[1], count);
  PutLittleEndian32(&frame[3], offset);
  PutLittleEndian16(&frame[7], error);
  // The CRC-8 covers the nine bytes before it; inverting this byte is how the damaged-frame faults
  // build a frame the loader must answer with a CRC error.
  frame[9] = Crc8(frame.data(), 9);
  return frame;
}

std::vector<std::uint8_t> OffsetChip::AnnounceFrame() const {
  std::vector<std::uint8_t> frame(5);
  frame[0] = kAnnounceHeader;
  PutLittleEndian16(&frame[1], options_.chipId);
  frame[3] = options_.chipVersion;
  frame[4] = Crc8(frame.data(), 4);
  return frame;
}

std::vector<std::uint8_t> OffsetChip::HeaderRequest(std::uint32_t offset, bool) const {
  return OffsetFrame(kHeaderSize, offset);
}

std::vector<std::uint8_t> OffsetChip::DataRequest(std::uint16_t count, std::uint32_t offset) const {
  return OffsetFrame(count, offset);
}

// Bytes that are not one of the three reply codes are counted and skipped, so the wait goes on
// until a real reply, a stop, a reopening or `untilMs`.
Reply OffsetChip::AwaitReply(std::uint64_t untilMs, const termios* watch, std::uint32_t* nakOffset) {
  for (;;) {
    std::uint8_t code = 0;
    Reply ended = Reply::kNone;
    if (!ReplyByte(untilMs, watch, &code, &ended)) return ended;
    if (code != kOffsetAck && code != kOffsetNak && code != kOffsetCrcError) {
      ++strayBytes_;
      continue;
    }
    std::uint8_t reply[6] = {code};
    // A NAK carries a 32-bit offset plus its CRC; ACK and CRC error carry only the CRC, which
    // always covers the code byte and anything before it.
    const std::size_t rest = code == kOffsetNak ? 5 : 1;
    std::size_t got = 0;
    bool reopened = false;
    if (line_.Read(reply + 1, rest, MonotonicMs() + options_.replyTimeoutMs, &got, watch, &reopened) ==
        Outcome::kStop) {
      return Reply::kStop;
    }
    if (got < rest && reopened) return Reply::kReopened;
    if (got < rest) {
      Error(Format("reply %02x ended after %zu of %zu bytes", code, got + 1, rest + 1));
      return Reply::kBad;
    }
    if (Crc8(reply, rest) != reply[rest]) {
      Error(Format("reply with a wrong CRC-8: %s", Hex(reply, rest + 1).c_str()));
      return Reply::kBad;
    }
    if (code == kOffsetAck) return Reply::kAck;
    if (code == kOffsetCrcError) return Reply::kCrcError;
    *nakOffset = GetLittleEndian32(reply + 1);
    return Reply::kNak;
  }
}

// The faults run in a fixed order: shrinking the payload to 20 bytes happens first, so a later
// rejected request already asks for the shortened count.
bool OffsetChip::BeforeSwitchPayload(std::uint32_t payloadOffset, std::uint16_t* want) {
  if (Take(Fault::kSwitchPayload20)) *want = 20;
  if (Take(Fault::kSwitchAnnounce) && Request(AnnounceFrame(), nullptr, 0) != Outcome::kServed) return false;
  return !Take(Fault::kSwitchReject) || Request(OffsetFrame(*want, payloadOffset, kErrResend), nullptr, 0,
                                                Refused(Reply::kNak, payloadOffset)) == Outcome::kServed;
}

void OffsetChip::Play() {
  if ((options_.announce || Take(Fault::kAnnounceSync)) && Request(AnnounceFrame(), nullptr, 0) != Outcome::kServed) {
    return;
  }
  if (Take(Fault::kSyncErrors)) {
    if (SyncErrors()) FetchImage(0);
    return;
  }
  // At least one boot-block request is made even when syncRequests is zero or negative; only the
  // first is recorded and can trigger the sync unplug.
  for (int i = 0; i < std::max(options_.syncRequests, 1); ++i) {
    std::uint8_t boot[kHeaderSize];
    if (Request(OffsetFrame(kHeaderSize, 0), boot, sizeof boot) != Outcome::kServed) return;
    static const std::uint8_t kBootBlock[kHeaderSize] = {7, 0, 0, 0, 0x70, 0, 0, 0, 0, 0, 0, 0, 0x5b, 0x88, 0xf8, 0xba};
    // A mismatch is reported but does not stop the run: the chip still counts as synced and goes
    // on to fetch the image.
    if (!HeaderCrcOk(boot) || std::memcmp(boot, kBootBlock, sizeof boot) != 0) {
      Error(Format("boot block %s", Hex(boot, sizeof boot).c_str()));
    }
    report_.synced = true;
    if (i == 0) {
      Record(boot, 0, true);
      if (UnplugAt(UnplugPoint::kSync)) return;
    }
  }
  // The image starts right after the boot block's header-sized slot.
  FetchImage(kHeaderSize);
}

// Returns true only when all seven refusals went out and the seventh got no answer within retryMs;
// the caller then fetches the image from offset 0, since no boot block was read.
bool OffsetChip::SyncErrors() {
  for (int i = 0; i < 6; ++i) {
    if (Request(OffsetFrame(kHeaderSize, 0, kErrResend), nullptr, 0, Refused(Reply::kNak)) != Outcome::kServed ||
        UnplugAt(UnplugPoint::kSync)) {
      return false;
    }
  }
  // The seventh ends the loader's synchronisation unanswered, before any boot block.
  const std::vector<std::uint8_t> seventh = OffsetFrame(kHeaderSize, 0, kErrResend);
  // Written directly instead of through Request, because no reply is expected; any byte read back
  // is itself the error.
  line_.Write(seventh.data(), seventh.size());
  ++report_.requests;
  std::uint8_t scratch[16];
  std::size_t got = 0;
  if (line_.Read(scratch, sizeof scratch, MonotonicMs() + static_cast<std::uint64_t>(options_.retryMs), &got) ==
      Outcome::kStop) {
    return false;
  }
  if (got > 0) Error(Format("the seventh refused request was answered: %s", Hex(scratch, got).c_str()));
  return true;
}

OffsetChip::Step OffsetChip::FaultsAfterHeader(std::uint32_t offset, int block, std::uint16_t length) {
  if (block == 0 && Take(Fault::kAnnounceTransfer, block) && Request(AnnounceFrame(), nullptr, 0) != Outcome::kServed) {
    return Step::kStop;
  }
  // Restart faults are held back for the first two blocks unless they are the last block (length
  // 0), so a restart always has some image behind it to discard.
  if (block < 2 && length != 0) return Step::kGoOn;
  const std::uint32_t next = offset + kHeaderSize;
  if (Take(Fault::kErrorRestart, block)) {
    if (Request(OffsetFrame(0, next, kErrRestart), nullptr, 0) != Outcome::kServed) return Step::kStop;
    return Step::kRestart;
  }
  if (Take(Fault::kErrorRestartData, block)) {
    if (Request(OffsetFrame(kHeaderSize, next, kErrRestart), nullptr, 0, Refused(Reply::kNak, next)) !=
        Outcome::kServed) {
      return Step::kStop;
    }
    return Step::kRestart;
  }
  return Step::kGoOn;
}

bool OffsetChip::FaultsBeforePiece(std::uint16_t piece, std::uint32_t at, int block) {
  if (Take(Fault::kBadCrc8, block)) {
    std::vector<std::uint8_t> frame = OffsetFrame(piece, at);
    frame[9] ^= 0xFF;
    if (Request(frame, nullptr, 0, Refused(Reply::kCrcError)) != Outcome::kServed) return false;
  }
  return !Take(Fault::kErrorResend, block) ||
         Request(OffsetFrame(piece, at, kErrResend), nullptr, 0, Refused(Reply::kNak, at)) == Outcome::kServed;
}

// Example: length 100 with maxRequest 64 gives pieces of 64 and 36 at offset and offset+64; only
// the first piece gets the CRC, resend, repeat-longer and repeat-offset faults.
bool OffsetChip::FetchPayload(std::uint32_t offset, std::uint16_t length, int block) {
  std::vector<std::uint8_t> payload(length);
  for (std::uint32_t done = 0; done < length;) {
    std::uint32_t piece = length - done;
    if (options_.maxRequest > 0) piece = std::min<std::uint32_t>(piece, options_.maxRequest);
    const auto count = static_cast<std::uint16_t>(piece);
    if (done == 0 && !FaultsBeforePiece(count, offset, block)) return false;
    const std::vector<std::uint8_t> frame = OffsetFrame(count, offset + done);
    // The shorter range first: the whole one at the same offset must still be the image's bytes.
    if (done == 0 && piece >= 2 && Take(Fault::kRepeatLonger, block) &&
        Request(OffsetFrame(static_cast<std::uint16_t>(piece / 2), offset), payload.data(), piece / 2) !=
            Outcome::kServed) {
      return false;
    }
    // With repeat-longer, this full request overwrites the half-length bytes just read into the
    // same buffer.
    if (Request(frame, payload.data() + done, piece) != Outcome::kServed) return false;
    if (done == 0 && Take(Fault::kRepeatOffset, block) &&
        !FetchAgain(frame, payload.data(), piece, "a repeated piece")) {
      return false;
    }
    done += piece;
  }
  // The payload joins the image only after every piece arrived, so a stop part-way adds nothing.
  report_.assembled.insert(report_.assembled.end(), payload.begin(), payload.end());
  return true;
}

void OffsetChip::FetchImage(std::uint32_t offset) {
  std::uint32_t imageBase = offset;  // chip offset of the image's first byte
  bool baseKnown = false;
  for (int block = 0;; ++block) {
    std::uint8_t header[kHeaderSize];
    // FetchImageHeader may move `offset`; the first header's final offset becomes the image base
    // that the outside-image probe counts from.
    if (!FetchImageHeader(&offset, header)) return;
    if (!baseKnown) {
      imageBase = offset;
      baseKnown = true;
    }
    Record(header, offset, false);
    if (!ImageGrew(block)) return;
    const std::uint32_t command = GetLittleEndian32(header);
    const std::uint16_t length = GetLittleEndian16(header + 8);
    const Step step = FaultsAfterHeader(offset, block, length);
    if (step == Step::kStop) return;
    if (step == Step::kRestart) {
      // The loader counts offsets from the image's start again; the chip starts over.
      ++report_.restarts;
      report_.assembled.clear();
      std::erase_if(report_.blocks, [](const BlockRecord& b) { return !b.fromLoader; });
      // Back to just after the boot block if one was read, else to 0; setting block to -1 makes
      // the loop's increment number the next header block 0 again.
      offset = report_.synced ? static_cast<std::uint32_t>(kHeaderSize) : 0;
      imageBase = offset;
      block = -1;
      continue;
    }
    offset += kHeaderSize;
    // A header-only block has no payload, so the offset moves only past its header.
    if (command == kCmdHeaderOnly) continue;
    if (length == 0) {
      if (Take(Fault::kOutsideImage, block) && !ProbeOutsideImage(imageBase)) return;
      // The last block: the chip reports the end by asking for nothing.
      if (Take(Fault::kDamagedEnd, block)) {
        std::vector<std::uint8_t> frame = OffsetFrame(0, offset);
        frame[9] ^= 0xFF;
        if (Request(frame, nullptr, 0, Refused(Reply::kCrcError)) != Outcome::kServed) return;
      }
      if (Request(OffsetFrame(0, offset), nullptr, 0) == Outcome::kServed) report_.completed = true;
      return;
    }
    if (!FetchPayload(offset, length, block) || !ImageGrew(block)) return;
    offset += length;
  }
}

bool OffsetChip::ProbeOutsideImage(std::uint32_t imageBase) {
  const std::vector<std::uint8_t>& image = report_.assembled;
  struct Probe {
    std::int64_t from;  // image offset
    std::uint16_t count;
  };
  // One probe reads 8 bytes before the image and 24 inside it; the other reads the last 8 bytes
  // and 32 past the end. Example: base 16, image 1000 bytes: offsets 8 (8 zeros then image[0..23])
  // and 1008 (image[992..999] then 32 zeros).
  const Probe probes[] = {{-8, 32}, {static_cast<std::int64_t>(image.size()) - 8, 40}};
  for (const Probe& probe : probes) {
    // Skipped when the probe would start before chip offset 0, i.e. when the image base is below
    // 8.
    if (probe.from + imageBase < 0) continue;
    std::vector<std::uint8_t> got(probe.count), expected(probe.count, 0);
    for (std::size_t i = 0; i < probe.count; ++i) {
      const std::int64_t at = probe.from + static_cast<std::int64_t>(i);
      if (at >= 0 && at < static_cast<std::int64_t>(image.size())) expected[i] = image[static_cast<std::size_t>(at)];
    }
    const auto offset = static_cast<std::uint32_t>(probe.from + imageBase);
    if (Request(OffsetFrame(probe.count, offset), got.data(), got.size()) != Outcome::kServed) return false;
    if (got != expected) {
      // A mismatch is only reported; the probe still returns true so the end of the image is still
      // requested.
      Error(Format("outside the image at offset %u: %s", offset, Hex(got.data(), got.size()).c_str()));
    }
  }
  return true;
}

}  // namespace chipsim
