// What the loader's writes in a trace carry, as the events before them say: a reply, taken whole
// from the trace; a block's header or payload, a range of the image, the switch command, zero
// padding. The trace shows each write's first 16 bytes; the rest is known where the events give
// it (the switch command and zero padding always, the image's bytes when the image is at hand).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "replay/plan.h"
#include "replay/trace_reader.h"

namespace replay {

// The most bytes a loader writes at once, or asks a range or a block to hold: a trace that says
// more is not a loader's.
constexpr std::size_t kLargestWrite = std::size_t{1} << 20;

class LoaderWrites {
 public:
  // `image`: the recorded run's image, or null.
  LoaderWrites(const std::string& traceName, const std::vector<std::uint8_t>* image)
      : traceName_(traceName), image_(image) {}

  // Takes what an event of the loader says about its next writes (a kind that says nothing of
  // them is passed over). False, with `error`, for an event that contradicts the image or that no
  // loader writes.
  bool Step(const TraceEvent& event, std::string* error);
  // Fills `item`, a kExpect, with the bytes expected of the write `event`. False, with `error`,
  // when they contradict the image.
  bool Write(const TraceEvent& event, PlanItem* item, std::string* error);

  // The bytes of the loader's writes known from the image alone.
  std::size_t imageBytesChecked() const { return imageBytesChecked_; }

 private:
  // The bytes that the next writes carry.
  struct Stream {
    std::vector<std::uint8_t> bytes;
    bool known = false;       // the bytes are the real ones (not just their count)
    bool fromImage = false;
    bool zerosAfter = false;  // zeros follow the bytes
    std::size_t at = 0;
    bool active = false;
  };

  // `count` bytes of the image from `from` on, zeros outside it.
  std::vector<std::uint8_t> ImageBytes(long long from, std::size_t count) const;
  void SetStream(std::vector<std::uint8_t> bytes, bool known, bool fromImage, bool zerosAfter);
  bool Malformed(const TraceEvent& event, const char* what, std::string* error) const;

  const std::string& traceName_;
  const std::vector<std::uint8_t>* image_;
  Stream stream_;
  Stream lastRange_;
  std::vector<std::uint8_t> block_;  // the block whose pieces the length protocol serves
  bool blockKnown_ = false;
  bool blockFromImage_ = false;
  int replyWrites_ = 0;  // the loader's next writes are a reply
  std::size_t imageBytesChecked_ = 0;
};

}  // namespace replay
