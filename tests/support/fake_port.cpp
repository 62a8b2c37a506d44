#include "support/fake_port.h"

#include <algorithm>
#include <stdexcept>

#include "support/fake_services.h"

namespace {

FakePort* g_port = nullptr;

// Virtual time moves on; a loop that never ends (a wait without a limit that a fault left
// waiting) is stopped with a message instead of spinning until ctest's time-out. The exception
// reaches the test body, where gtest reports it.
void Advance(std::uint64_t ms) {
  g_port->nowMs += ms;
  if (g_port->nowMs > kFakeTimeLimitMs) {
    throw std::runtime_error("the virtual clock passed 100 hours: a wait that does not end");
  }
}

// The fakes, one named after each slot.
struct Fake {
  static std::uint64_t NowMs() {
    const std::uint64_t now = g_port->nowMs;
    g_port->lastNowMs = now;
    Advance(g_port->nowStepMs);
    return now;
  }

  static std::int32_t SleepMs(std::uint32_t ms) {
    Advance(ms);
    g_port->sleptMs += ms;
    return 0;
  }

  static std::int32_t ComOpenPort(const char* name, std::int32_t baud, std::int32_t, std::int32_t, std::int32_t,
                                  std::uint8_t flow) {
    g_port->opens.push_back({name, baud, flow});
    if (g_port->openResults.empty()) return 3;
    const std::int32_t result = g_port->openResults.front();
    g_port->openResults.erase(g_port->openResults.begin());
    return result;
  }

  static std::int32_t ComClosePort(std::int32_t fd) {
    g_port->closes.push_back(fd);
    return 0;
  }

  static std::int32_t ComReadChar(std::int32_t) {
    if (g_port->input.empty()) {
      Advance(2000);
      return 0;
    }
    const std::uint8_t byte = g_port->input.front();
    g_port->input.pop_front();
    return byte;
  }

  static std::int32_t ComReadChars(std::int32_t, std::uint8_t* dest, std::int32_t count) {
    if (count <= 0) return 0;
    const auto want = static_cast<std::size_t>(count);
    const std::size_t take = std::min(want, g_port->input.size());
    std::copy_n(g_port->input.begin(), take, dest);
    g_port->input.erase(g_port->input.begin(), g_port->input.begin() + static_cast<std::ptrdiff_t>(take));
    if (take == want) return count;
    Advance(1000);
    return 0;
  }

  static std::int32_t ComPendingBytes(std::int32_t) { return static_cast<std::int32_t>(g_port->input.size()); }

  static std::int32_t ComFlushInput(std::int32_t) {
    g_port->input.clear();
    ++g_port->inputFlushes;
    return 0;
  }

  static std::int32_t ComWriteBytes(std::int32_t, const std::uint8_t* src, std::uint32_t count) {
    g_port->written.insert(g_port->written.end(), src, src + count);
    if (g_port->onWrite) g_port->onWrite(*g_port, src, count);
    return 1;
  }

  static std::int32_t ComWriteByte(std::int32_t fd, std::uint8_t byte) { return ComWriteBytes(fd, &byte, 1); }

  static std::int32_t ComCtsHigh(std::int32_t) {
    ++g_port->ctsPolls;
    if (g_port->ctsHighResults.empty()) return 1;
    const std::int32_t result = g_port->ctsHighResults.front();
    g_port->ctsHighResults.erase(g_port->ctsHighResults.begin());
    return result;
  }

  // A wait that reads CTS as the loader's poll did before it learned to wait: each reading takes
  // the next scripted result and a reading of the clock, so the scripts and their counts of
  // readings keep their meaning.
  static std::int32_t ComWaitCts(std::int32_t fd, std::uint32_t timeoutMs) {
    const std::uint64_t endMs = g_port->lastNowMs + timeoutMs;
    for (;;) {
      if (ComCtsHigh(fd) == 0) return 0;
      if (NowMs() >= endMs) return 1;
      if (g_port->nowStepMs == 0) Advance(1);  // a clock that stands still would never end the wait
    }
  }
};

}  // namespace

void InstallFakeServices(FakePort* port) {
  g_port = port;
  if (port == nullptr) {
    ComServices = ComServiceTable{};
    return;
  }
  InstallServicesOf<Fake>();
}
