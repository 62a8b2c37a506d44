/*
 * Plays the chip's side of the length protocol. Every request is a five-byte frame of 0xA5
 * followed by the count and its complement, both little-endian, and the loader answers 0x5A (ACK)
 * or 0xBF (NAK). Play walks the image block by block: it asks for each 16-byte header, then for
 * the payload by its length, and finally reports the end by asking for 0 bytes. Faults are asked
 * for through Take and act by adding frames to a Send's before or after bytes, or by fetching data
 * again with FetchAgain.
 */
#include "chipsim/length_chip.h"

#include "chipsim/crc.h"
#include "chipsim/image.h"

namespace chipsim {

namespace {

constexpr std::uint8_t kLengthHeader = 0xA5;
constexpr std::uint8_t kLengthAck = 0x5A;
constexpr std::uint8_t kLengthNak = 0xBF;

}  // namespace

// Example: count 16 gives A5 10 00 EF FF, and count 0 gives A5 00 00 FF FF.
std::vector<std::uint8_t> LengthFrame(std::uint16_t count) {
  std::vector<std::uint8_t> frame(5);
  frame[0] = kLengthHeader;
  PutLittleEndian16(&frame[1], count);
  PutLittleEndian16(&frame[3], static_cast<std::uint16_t>(~count));
  return frame;
}

std::vector<std::uint8_t> DamagedLengthFrame(std::uint16_t count) {
  std::vector<std::uint8_t> frame = LengthFrame(count);
  // This flips the low bit of the complement's first byte, so count and complement disagree while
  // the count stays as asked; 16 becomes A5 10 00 EE FF.
  frame[3] ^= 0x01;
  return frame;
}

std::vector<std::uint8_t> LengthChip::HeaderRequest(std::uint32_t, bool again) const {
  return LengthFrame(again ? 17 : 16);
}

std::vector<std::uint8_t> LengthChip::DataRequest(std::uint16_t count, std::uint32_t) const {
  return LengthFrame(count);
}

Reply LengthChip::AwaitReply(std::uint64_t untilMs, const termios* watch, std::uint32_t*) {
  for (;;) {
    std::uint8_t code = 0;
    Reply ended = Reply::kNone;
    // Replies are single bytes, so the offset output is never written. Any other byte is counted
    // as stray and skipped, and when ReplyByte stops, the Reply it set is returned.
    if (!ReplyByte(untilMs, watch, &code, &ended)) return ended;
    if (code == kLengthAck) return Reply::kAck;
    if (code == kLengthNak) return Reply::kNak;
    ++strayBytes_;
  }
}

bool LengthChip::BeforeSwitchPayload(std::uint32_t, std::uint16_t*) {
  // The loader acknowledges 20 and serves nothing; the chip then asks for all 52.
  return !Take(Fault::kSwitchPayload20) || Request(LengthFrame(20), nullptr, 0) == Outcome::kServed;
}

bool LengthChip::FirstRequestFaults() {
  if (Take(Fault::kAaFirst)) {
    std::vector<std::uint8_t> frame = LengthFrame(kHeaderSize);
    frame[0] = 0xAA;  // acknowledged, and then the loader waits for a header byte again
    if (Request(frame, nullptr, 0) != Outcome::kServed) return false;
  }
  // This is taken only when a second rate is set, so without one switch-reject stays unapplied.
  // Once it is taken, damaged-first is not asked for, and a single damaged frame, which must draw
  // a NAK, covers both.
  const bool reject = options_.secondRate != 0 && Take(Fault::kSwitchReject);
  if (reject || Take(Fault::kDamagedFirst)) {
    Send refused;
    refused.expect = Reply::kNak;
    if (Request(DamagedLengthFrame(kHeaderSize), nullptr, 0, refused) != Outcome::kServed) return false;
  }
  return true;
}

bool LengthChip::FetchPayload(const std::uint8_t* header, int block, bool plain) {
  const std::uint16_t length = GetLittleEndian16(header + 8);
  std::vector<std::uint8_t> payload(length);
  Send send;
  int queued = 0;
  if (plain) {
    // A request for 0x31 or 0x30 bytes, given no buffer and count 0, goes out before the real one.
    // It is skipped when the block's own length is one of those two counts.
    for (Fault unserved : {Fault::kOddCount, Fault::kEvenCount}) {
      const std::uint16_t odd = unserved == Fault::kOddCount ? 0x31 : 0x30;
      if (length != 0x30 && length != 0x31 && Take(unserved, block) &&
          Request(LengthFrame(odd), nullptr, 0) != Outcome::kServed) {
        return false;
      }
    }
    // queued-3 is tried before queued-2 for the same block, and neither applies to a 16-byte
    // payload. The extra 16-byte requests travel in send.after, directly behind the real request.
    if (length != 16 && (Take(Fault::kQueued3, block) ? (queued = 3) : Take(Fault::kQueued2, block) ? (queued = 2) : 0)) {
      for (int i = 0; i < queued; ++i) {
        const std::vector<std::uint8_t> frame = LengthFrame(kHeaderSize);
        send.after.insert(send.after.end(), frame.begin(), frame.end());
      }
    }
    if (Take(Fault::kDamagedRequest, block)) send.before = DamagedLengthFrame(length);
    if (Take(Fault::kFillerFrame, block)) send.before.insert(send.before.end(), 5, kLengthHeader);
  }
  if (Request(LengthFrame(length), payload.data(), length, send) != Outcome::kServed) return false;
  if (queued > 0) {
    // The queued header requests make the loader start this block over: its header (once
    // per queued request after the first), then the payload when the chip asks for it.
    Send answered;
    answered.alreadySent = true;
    for (int i = 1; i < queued; ++i) {
      if (!FetchAgain(LengthFrame(kHeaderSize), header, kHeaderSize, "the header", answered)) return false;
    }
    if (!FetchAgain(LengthFrame(length), payload.data(), length, "the payload")) return false;
  }
  // Example: a 30-byte payload is asked for as 31 bytes, while 30 bytes are read back into
  // payload.
  if (plain && length % 2 == 0 && length != 16 && Take(Fault::kPayloadAgain, block) &&
      !FetchAgain(LengthFrame(static_cast<std::uint16_t>(length + 1)), payload.data(), length, "the payload")) {
    return false;
  }
  // This happens only after every refetch, so the assembled image holds each payload once.
  report_.assembled.insert(report_.assembled.end(), payload.begin(), payload.end());
  return true;
}

void LengthChip::Play() {
  if (UnplugAt(UnplugPoint::kSync) || !FirstRequestFaults()) return;
  std::uint32_t offset = 0;  // counted as in the offset protocol; only the switch looks at it
  for (int block = 0;; ++block) {
    std::uint8_t header[kHeaderSize];
    if (!FetchImageHeader(&offset, header)) return;
    Record(header, offset, false);
    if (!ImageGrew(block)) return;
    const std::uint32_t command = GetLittleEndian32(header);
    const std::uint16_t length = GetLittleEndian16(header + 8);
    // A block whose header leaves the loader expecting the payload next.
    const bool plain = command != kCmdHeaderOnly && length > 0 && command != kCmdEntry && command != 6;
    if (plain && length != 17 && Take(Fault::kHeaderAgain, block) &&
        !FetchAgain(LengthFrame(17), header, kHeaderSize, "the header")) {
      return;
    }
    offset += kHeaderSize;
    if (command == kCmdHeaderOnly) continue;
    // Any block other than a header-only one whose length is 0 ends the walk, the entry block
    // included. completed is set only when the final request is served.
    if (length == 0) {
      // The last block: the chip reports the end by asking for nothing.
      Send send;
      if (Take(Fault::kDamagedEnd, block)) send.before = DamagedLengthFrame(0);
      if (Request(LengthFrame(0), nullptr, 0, send) == Outcome::kServed) report_.completed = true;
      return;
    }
    if (!FetchPayload(header, block, plain) || !ImageGrew(block)) return;
    offset += length;
  }
}

}  // namespace chipsim
