// What the chip does and expects when it replays a trace: the trace's events turned into a list
// of items in the recorded order. The chip's bytes are written once the loader has done what came
// before them and the chip can see (its writes, its opening of the line), and only after their
// recorded distance from it, so that every wait of the loader that ended without data is as long
// again; bytes the loader found already waiting (an input flush, the count before a length
// request) go out with the chip's write before them, where they were. The loader's writes are
// checked byte for byte where the trace holds them whole (replies, headers, the switch command,
// zero padding) and against the image where one is given; otherwise their count and first bytes.
// A recording without its end (or with events left out) is played up to its last event before
// that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "replay/trace_reader.h"

namespace replay {

enum class ItemKind {
  kOpen,     // the loader opens or reopens the line
  kSend,     // the chip writes
  kExpect,   // the loader writes
  kSilence,  // a wait of the loader that ended without data (a marker, nothing to do)
  kClose,    // the chip closes its end: the line is lost
  kSignal,   // the run was ended by a signal: it is sent
  kEnd,      // the loader ends: with an exit status, or by the signal
};

struct PlanItem {
  ItemKind kind = ItemKind::kSilence;
  int event = 0;          // the trace event it comes from (its line number)
  std::int64_t us = 0;    // the recorded time it is due at (kSend, kClose, kSignal) or happened
  // kSend: the bytes. kExpect: the bytes expected, all `count` of them when `whole`, otherwise the
  // first ones.
  std::vector<std::uint8_t> bytes;
  std::size_t count = 0;
  bool whole = false;
  bool fromImage = false;  // kExpect: checked against the image beyond what the trace shows
  // kOpen
  std::int32_t rate = 0;      // asked for
  std::int32_t readBack = 0;  // what the recorded line showed (-1, 0: nothing to go by)
  bool flowControl = false;
  bool reopen = false;
  // kSignal, kEnd: the signal, or the exit status (kEnd without `bySignal`)
  int code = 0;
  bool bySignal = false;
};

struct Plan {
  std::vector<PlanItem> items;
  std::vector<std::string> notes;  // what a pseudo-terminal cannot play again
  const Trace* trace = nullptr;
  std::size_t imageBytesChecked = 0;  // bytes of the loader's writes known from the image alone
  // The recording holds the run's end; otherwise it ends at event `endsAt` (1: before any event),
  // and the plan with it.
  bool complete = true;
  int endsAt = 0;

  // The trace event with this number.
  const TraceEvent& Event(int number) const { return trace->events[static_cast<std::size_t>(number - 2)]; }
};

// Builds the plan of `trace` (which must outlive it). `image`, when not null, is the recorded
// run's image. False, with `error`, when the image is not the one the trace shows.
bool BuildPlan(const Trace& trace, const std::vector<std::uint8_t>* image, Plan* plan, std::string* error);

}  // namespace replay
