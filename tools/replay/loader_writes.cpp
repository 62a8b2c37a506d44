/*
 * Predicts the full bytes of each loader write from the trace events before it, and checks them
 * against the bytes the trace shows. Step takes each loader event. Ranges, blocks and their
 * pieces, the switch command and padding set a Stream of expected bytes; replies set a number of
 * writes taken from the trace alone; the image-loaded event checks the image's size. Write then
 * takes each write's count from the Stream and fills the PlanItem with the predicted bytes when
 * they are known. It fails when the image disagrees with the bytes shown. Events must reach Step
 * in trace order, ahead of the writes they describe.
 */
#include "replay/loader_writes.h"

#include <utility>

#include "ptyline/text.h"

namespace replay {

using ptyline::Format;
using ptyline::Hex;

namespace {

// Image offsets beyond this are no image's: kept away from the ends of a long long.
constexpr long long kFarthestOffset = 1LL << 40;

// Offsets within ±2^40 and counts up to kLargestWrite keep from + i and the size_t casts below
// from overflowing.
bool Reasonable(long long offset, long long count) {
  return offset > -kFarthestOffset && offset < kFarthestOffset && count >= 0 &&
         count <= static_cast<long long>(kLargestWrite);
}

}  // namespace

std::vector<std::uint8_t> LoaderWrites::ImageBytes(long long from, std::size_t count) const {
  // Bytes outside the image stay zero: for a 10-byte image, from 8 and count 4 give image[8],
  // image[9], 0, 0.
  std::vector<std::uint8_t> bytes(count, 0);
  for (std::size_t i = 0; i < count; ++i) {
    const long long at = from + static_cast<long long>(i);
    if (at >= 0 && at < static_cast<long long>(image_->size())) bytes[i] = (*image_)[static_cast<std::size_t>(at)];
  }
  return bytes;
}

void LoaderWrites::SetStream(std::vector<std::uint8_t> bytes, bool known, bool fromImage, bool zerosAfter) {
  // A new stream starts at position 0 and is active.
  stream_ = Stream{std::move(bytes), known, fromImage, zerosAfter, 0, true};
}

bool LoaderWrites::Malformed(const TraceEvent& event, const char* what, std::string* error) const {
  *error = Format("%s, line %d: %s", traceName_.c_str(), event.number, what);
  return false;
}

bool LoaderWrites::Write(const TraceEvent& event, PlanItem* item, std::string* error) {
  if (event.count > kLargestWrite) return Malformed(event, "a write larger than a loader's", error);
  item->count = event.count;
  item->bytes = event.bytes;
  // whole holds when the trace shows every byte, that is, for writes of 16 bytes or fewer.
  item->whole = event.count == event.bytes.size();
  // Reply writes leave the stream's position alone, so it continues after the reply.
  if (replyWrites_ > 0) {
    --replyWrites_;
    return true;
  }
  if (!stream_.active) return true;
  // Positions past the stream's end stay zero; they are known only when zerosAfter is set.
  std::vector<std::uint8_t> expected(event.count, 0);
  bool known = stream_.known;
  for (std::size_t i = 0; i < event.count; ++i) {
    const std::size_t at = stream_.at + i;
    if (at < stream_.bytes.size()) expected[i] = stream_.bytes[at];
    else if (!stream_.zerosAfter) known = false;
  }
  // The stream moves by the whole count; a 40-byte stream serves writes of 32 and 8, then goes
  // inactive, and later writes keep the trace's bytes until Step sets a new stream.
  stream_.at += event.count;
  if (stream_.at >= stream_.bytes.size()) stream_.active = false;
  // With unknown bytes the item keeps the trace's shown bytes and its whole flag.
  if (!known) return true;
  for (std::size_t i = 0; i < event.bytes.size(); ++i) {
    if (expected[i] == event.bytes[i]) continue;
    if (!stream_.fromImage) return true;  // the trace's own bytes are the truth
    *error = Format("the image is not the recorded run's: at event %d the loader wrote %s, the image holds %s",
                    event.number, Hex(event.bytes.data(), event.bytes.size()).c_str(),
                    Hex(expected.data(), event.bytes.size()).c_str());
    return false;
  }
  // The unseen bytes now confirmed by the image are counted: a 256-byte write with 16 shown adds
  // 240.
  if (stream_.fromImage) imageBytesChecked_ += event.count - event.bytes.size();
  item->fromImage = stream_.fromImage && event.count > event.bytes.size();
  item->bytes = std::move(expected);
  item->whole = true;
  return true;
}

bool LoaderWrites::Step(const TraceEvent& event, std::string* error) {
  switch (event.kind) {
    case TraceKind::kRange: {  // chipOffset offset count imageBytes
      const long long offset = event.Number(1);
      const long long count = event.Number(2);
      if (!Reasonable(offset, count)) return Malformed(event, "a range no loader serves", error);
      // Without an image the stream is zeros marked unknown, so only the counts are followed.
      const bool known = image_ != nullptr;
      const auto size = static_cast<std::size_t>(count);
      SetStream(known ? ImageBytes(offset, size) : std::vector<std::uint8_t>(size), known, true, false);
      // The range is kept so that kRangeAgain can serve it again from its start.
      lastRange_ = stream_;
      break;
    }
    case TraceKind::kRangeAgain:
      stream_ = lastRange_;
      stream_.at = 0;
      stream_.zerosAfter = true;  // the buffer is cleared before every range
      stream_.active = true;
      break;
    case TraceKind::kBlock: {  // offset command address length crc0..crc3 size serving
      const long long offset = event.Number(0);
      const long long size = event.Number(8);
      if (!Reasonable(offset, size)) return Malformed(event, "a block no image holds", error);
      // The block is held apart from the stream; kBlockPiece events cut pieces from it later.
      blockKnown_ = image_ != nullptr;
      blockFromImage_ = true;
      block_ = blockKnown_ ? ImageBytes(offset, static_cast<std::size_t>(size))
                           : std::vector<std::uint8_t>(static_cast<std::size_t>(size));
      break;
    }
    case TraceKind::kSwitchBlock:
      if (!ParseHexList(event.Text(0), &block_)) return Malformed(event, "bytes that are not hex", error);
      blockKnown_ = true;
      blockFromImage_ = false;
      break;
    case TraceKind::kBlockPiece: {  // part start count: past the block's end, zeros
      const long long start = event.Number(1);
      const long long count = event.Number(2);
      if (!Reasonable(start, count)) return Malformed(event, "a piece of a block no loader sends", error);
      std::vector<std::uint8_t> piece(static_cast<std::size_t>(count), 0);
      // Bytes of a piece past the block's end stay zero: a 100-byte block with start 96 and count
      // 8 gives 4 bytes and 4 zeros.
      for (std::size_t i = 0; i < piece.size() && static_cast<std::size_t>(start) + i < block_.size(); ++i) {
        piece[i] = block_[static_cast<std::size_t>(start) + i];
      }
      SetStream(std::move(piece), blockKnown_, blockFromImage_, false);
      break;
    }
    case TraceKind::kSwitchPayload:
    case TraceKind::kSwitchPayloadRequested: {  // count bytes
      std::vector<std::uint8_t> payload;
      if (!ParseHexList(event.Text(1), &payload)) return Malformed(event, "bytes that are not hex", error);
      // zerosAfter means writes running past the payload are expected to carry zeros.
      SetStream(std::move(payload), true, false, true);
      break;
    }
    case TraceKind::kZeroPadding:
      if (!Reasonable(0, event.Number(0))) return Malformed(event, "more padding than a loader writes", error);
      SetStream(std::vector<std::uint8_t>(static_cast<std::size_t>(event.Number(0)), 0), true, false, false);
      break;
    case TraceKind::kSyncBootBlock:
    case TraceKind::kSwitchHeader: stream_.active = false; break;  // 16 bytes: whole in the trace
    case TraceKind::kReplyAck:
    // The next 2, 3 or 1 writes are the reply and are taken whole from the trace.
    case TraceKind::kReplyCrcError: replyWrites_ = 2; break;
    case TraceKind::kReplyNak: replyWrites_ = 3; break;
    case TraceKind::kLengthAck:
    case TraceKind::kLengthNak: replyWrites_ = 1; break;
    case TraceKind::kNotWritten:
      // A reply write that was not made lowers the count of writes still to come.
      if (replyWrites_ > 0) --replyWrites_;
      break;
    case TraceKind::kImageLoaded:
      // A loaded size that differs from the image's proves the image is another run's.
      if (image_ != nullptr && event.Number(0) != static_cast<long long>(image_->size())) {
        *error = Format("the image is not the recorded run's: the loader loaded %lld bytes (event %d), the image has %zu",
                        event.Number(0), event.number, image_->size());
        return false;
      }
      break;
    default: break;  // says nothing of the loader's next writes
  }
  return true;
}

}  // namespace replay
