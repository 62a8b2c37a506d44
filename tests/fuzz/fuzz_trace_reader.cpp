// The replay's reader and the plan it builds, on any text: a trace comes from the field, and
// `chipsim --replay` must answer every file with a replay or a message, never a crash or a hang.
//
// Input: byte 0 options; with bit 0 set, bytes 1-2 the length of an image (little-endian, cut to
// what is left) and the image, which the plan checks the loader's writes against; then the
// trace's text.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "replay/plan.h"
#include "replay/trace_reader.h"

namespace {

[[noreturn]] void Violated(const char* what) {
  std::fprintf(stderr, "fuzz property violated: %s\n", what);
  std::abort();
}

std::size_t Conversions(const char* format) {
  return static_cast<std::size_t>(std::count(format, format + std::char_traits<char>::length(format), '%'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool withImage = (data[0] & 1) != 0;
  std::size_t at = 1;
  std::vector<std::uint8_t> image;
  if (withImage) {
    std::size_t length = size >= 3 ? static_cast<std::size_t>(data[1] | data[2] << 8) : 0;
    at = size >= 3 ? 3 : size;
    if (length > size - at) length = size - at;
    image.assign(data + at, data + at + length);
    at += length;
  }
  const std::string text(reinterpret_cast<const char*>(data + at), size - at);
  replay::Trace trace;
  trace.name = "fuzz";
  std::string error;
  if (!replay::ParseTrace(text, &trace, &error)) {
    if (error.empty()) Violated("a trace refused without a reason");
    return 0;
  }
  int number = 1;
  for (const replay::TraceEvent& event : trace.events) {
    if (event.number != ++number) Violated("events not numbered by their lines");
    if (event.kind == TraceKind::kCount) Violated("an event of no kind");
    if (event.fields.size() != Conversions(TraceForm(event.kind).format)) Violated("fields that are not the form's");
    if (event.kind == TraceKind::kReceived && (event.bytes.empty() || event.count != event.bytes.size())) {
      Violated("bytes received that are not all there");
    }
    if (event.kind == TraceKind::kSent && (event.count == 0 || event.bytes.size() != std::min<std::size_t>(event.count, 16))) {
      Violated("a write whose bytes shown are not its first 16");
    }
  }
  replay::Plan plan;
  if (!replay::BuildPlan(trace, withImage ? &image : nullptr, &plan, &error)) {
    if (error.empty()) Violated("a plan refused without a reason");
    return 0;
  }
  for (const replay::PlanItem& item : plan.items) {
    if (item.event < 2 || item.event > number) Violated("a plan item from no event");
    if (item.kind == replay::ItemKind::kExpect && item.bytes.size() > item.count) Violated("more bytes expected than written");
  }
  if (plan.complete != trace.complete && trace.complete &&
      std::none_of(trace.events.begin(), trace.events.end(),
                   [](const replay::TraceEvent& e) { return e.kind == TraceKind::kDropped; })) {
    Violated("a whole recording planned as cut short");
  }
  return 0;
}
