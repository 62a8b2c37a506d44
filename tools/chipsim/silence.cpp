// The faults in which the chip says nothing: at the second rate after the switch (switch-silent)
// and in the middle of the transfer (silent).
#include <limits>

#include "chipsim/chip.h"
#include "chipsim/text.h"

namespace chipsim {

namespace {

// The loader waits 20000 ms for the chip at the second rate before it falls back; a little more
// is allowed for a slow machine.
constexpr int kFallbackWaitMs = 30000;
constexpr int kSettleMs = 50;  // after line settings that do not prove the reopening is over

}  // namespace

bool Chip::AwaitFallback() {
  const std::int32_t first = options_.firstRate;
  bool back = false;
  if (options_.uart && !options_.verifyLineSpeed) {
    // No rate to see: the fallback cannot be told, so the chip waits out the loader's limit.
    line_.WaitLine([](const termios&) { return false; }, MonotonicMs() + 21000, true);
    back = true;
  } else if (options_.uart) {
    line_.ExpectRate(first);
    back = line_.WaitLine([&](const termios& t) { return line_.SpeedIs(t, first); }, MonotonicMs() + kFallbackWaitMs,
                          true);
  } else {
    back = line_.WaitLine(
        [&](const termios& t) { return Line::Raw(t) && (t.c_cflag & CRTSCTS) == 0 && line_.SpeedIs(t, first); },
        MonotonicMs() + kFallbackWaitMs);
  }
  if (line_.Stopped()) return false;
  if (!back) {
    Error(Format("the loader did not fall back to %d baud within %d ms of the switch", first, kFallbackWaitMs));
    return false;
  }
  report_.switchFellBack = true;
  switched_ = false;
  // The reopening flushes the line; at the first rate the speed shows nothing new.
  Line::Sleep(kSettleMs);
  termios settings{};
  line_.Settings(&settings);
  line_.pacer().SetRate(first != 0 ? first : Line::RateOf(settings));
  return true;
}

void Chip::FallSilent() {
  report_.fellSilent = true;
  // Until the loader has given up and ended (the run's stop condition), or the run's deadline.
  line_.WaitLine([](const termios&) { return false; }, std::numeric_limits<std::uint64_t>::max());
}

}  // namespace chipsim
