/*
 * Turns the trace's step lines into the bytes the loader should write next, and checks each
 * recorded loader write against them. Step reads a step line and sets up a stream (an image range,
 * a piece of a block, a switch payload or padding) or a count of reply writes to let pass. Write
 * then uses up that stream in write order, moving its position on by each write's count. Where the
 * trace holds only the start of a write, the plan item gets all the expected bytes, so a step must
 * come before the writes it describes.
 */
#include "chipsim/replay_writes.h"

#include <cstdio>
#include <utility>

#include "chipsim/text.h"

namespace chipsim {

// Positions before the image's start or past its end read as zero: for from -2 and count 4 on a
// 10-byte image, the result is 0, 0, image[0], image[1].
std::vector<std::uint8_t> LoaderWrites::ImageBytes(long long from, std::size_t count) const {
  std::vector<std::uint8_t> bytes(count, 0);
  for (std::size_t i = 0; i < count; ++i) {
    const long long at = from + static_cast<long long>(i);
    if (at >= 0 && at < static_cast<long long>(image_->size())) bytes[i] = (*image_)[static_cast<std::size_t>(at)];
  }
  return bytes;
}

void LoaderWrites::SetStream(std::vector<std::uint8_t> bytes, bool known, bool fromImage, bool zerosAfter) {
  stream_ = Stream{std::move(bytes), known, fromImage, zerosAfter, 0, true};
}

// Returns true so that Step counts the line as taken; Builder::Step then stops the build because
// the error is not empty.
bool LoaderWrites::Malformed(const TraceEvent& event, const char* what, std::string* error) const {
  *error = Format("%s, line %d: %s", traceName_.c_str(), event.number, what);
  return true;
}

bool LoaderWrites::Write(const TraceEvent& event, PlanItem* item, std::string* error) {
  item->count = event.count;
  item->bytes = event.bytes;
  item->whole = event.count == event.bytes.size();
  // Reply writes pass as recorded and leave the stream where it is.
  if (replyWrites_ > 0) {
    --replyWrites_;
    return true;
  }
  if (!stream_.active) return true;
  std::vector<std::uint8_t> expected(event.count, 0);
  bool known = stream_.known;
  // Past the stream's bytes the expected byte is zero, and it counts as known only when zerosAfter
  // is set.
  for (std::size_t i = 0; i < event.count; ++i) {
    const std::size_t at = stream_.at + i;
    if (at < stream_.bytes.size()) expected[i] = stream_.bytes[at];
    else if (!stream_.zerosAfter) known = false;
  }
  stream_.at += event.count;
  // Once the stream is used up, later writes pass as recorded until a step sets a new one.
  if (stream_.at >= stream_.bytes.size()) stream_.active = false;
  if (!known) return true;
  // Only the recorded bytes are compared, and event.bytes may hold fewer than event.count.
  for (std::size_t i = 0; i < event.bytes.size(); ++i) {
    if (expected[i] == event.bytes[i]) continue;
    if (!stream_.fromImage) return true;  // the trace's own bytes are the truth
    *error = Format("the image is not the recorded run's: at event %d the loader wrote %s, the image holds %s",
                    event.number, Hex(event.bytes.data(), event.bytes.size()).c_str(),
                    Hex(expected.data(), event.bytes.size()).c_str());
    return false;
  }
  // The bytes the trace left out come from the image and are counted: a 256-byte write recorded
  // with 16 bytes adds 240.
  if (stream_.fromImage) imageBytesChecked_ += event.count - event.bytes.size();
  item->fromImage = stream_.fromImage && event.count > event.bytes.size();
  item->bytes = std::move(expected);
  item->whole = true;
  return true;
}

// Returns false for a line it does not know, so the caller can try its own forms. A known line
// returns true, with *error set when the line is malformed or contradicts the image.
bool LoaderWrites::Step(const TraceEvent& event, std::string* error) {
  const std::string& text = event.text;
  long long offset = 0;
  unsigned long count = 0, start = 0;
  if (std::sscanf(text.c_str(), "range: chip offset %*u is image offset %lld, %lu bytes;", &offset, &count) == 2) {
    const bool known = image_ != nullptr;
    SetStream(known ? ImageBytes(offset, count) : std::vector<std::uint8_t>(count), known, true, false);
    lastRange_ = stream_;
  } else if (StartsWith(text, "range: chip offset ") && text.find(" again: ") != std::string::npos) {
    // A repeated range plays the last range's bytes again from its start.
    stream_ = lastRange_;
    stream_.at = 0;
    stream_.zerosAfter = true;  // the buffer is cleared before every range
    stream_.active = true;
  } else if (std::sscanf(text.c_str(), "block at image offset %lld:", &offset) == 1) {
    const std::size_t end = text.find(" bytes in the image;");
    // The size is the number that stands before " bytes in the image;", after the last "; " ahead
    // of it.
    const std::size_t from = end == std::string::npos ? end : text.rfind("; ", end);
    std::size_t size = 0;
    if (from == std::string::npos || std::sscanf(text.c_str() + from + 2, "%zu", &size) != 1) {
      return Malformed(event, "a block without its size", error);
    }
    blockKnown_ = image_ != nullptr;
    blockFromImage_ = true;
    block_ = blockKnown_ ? ImageBytes(offset, size) : std::vector<std::uint8_t>(size);
  } else if (StartsWith(text, "switch: command block, header then payload: ")) {
    if (!ParseHexList(text.substr(text.rfind(": ") + 2), &block_)) return Malformed(event, "bytes that are not hex", error);
    blockKnown_ = true;
    blockFromImage_ = false;
  } else if (std::sscanf(text.c_str(), "header: block +%lu, %lu bytes", &start, &count) == 2 ||
             std::sscanf(text.c_str(), "payload: block +%lu, %lu bytes", &start, &count) == 2) {
    std::vector<std::uint8_t> piece(count, 0);  // past the block's end: zeros
    for (std::size_t i = 0; i < count && start + i < block_.size(); ++i) piece[i] = block_[start + i];
    SetStream(std::move(piece), blockKnown_, blockFromImage_, false);
  } else if (StartsWith(text, "switch: payload of the command block")) {
    std::vector<std::uint8_t> payload;
    if (!ParseHexList(text.substr(text.rfind(": ") + 2), &payload)) return Malformed(event, "bytes that are not hex", error);
    SetStream(std::move(payload), true, false, true);
  } else if (std::sscanf(text.c_str(), "zero padding: %lu bytes past the data", &count) == 1) {
    SetStream(std::vector<std::uint8_t>(count, 0), true, false, false);
  } else if (StartsWith(text, "sync: boot block") || StartsWith(text, "switch: header of the command block")) {
    stream_.active = false;  // 16 bytes: whole in the trace
  } else if (StartsWith(text, "reply ACK") || StartsWith(text, "reply CRC error")) {
    // The next two loader writes are replies, not stream bytes, so they pass unchecked.
    replyWrites_ = 2;
  } else if (StartsWith(text, "reply NAK")) {
    replyWrites_ = 3;
  } else if (StartsWith(text, "ACK: length request") || StartsWith(text, "NAK: count and complement")) {
    replyWrites_ = 1;
  } else if (text.find(" bytes not written: no port") != std::string::npos) {
    // A reply that never went out shows up as no write, so one fewer write is let pass.
    if (replyWrites_ > 0) --replyWrites_;
  } else if (std::sscanf(text.c_str(), "image: %lld bytes loaded", &offset) == 1) {
    // A loaded size that differs from the image's sets the error, which ends the build.
    if (image_ != nullptr && offset != static_cast<long long>(image_->size())) {
      *error = Format("the image is not the recorded run's: the loader loaded %lld bytes (event %d), the image has %zu",
                      offset, event.number, image_->size());
    }
  } else {
    return false;
  }
  return true;
}

}  // namespace chipsim
