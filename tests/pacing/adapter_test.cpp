// The USB adapter's latency timer as the emulator models it: which of the chip's bytes reach the
// loader together, and when, on a clock the test drives (no waiting here).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "chipsim/line.h"

namespace {

using chipsim::AdapterBuffer;

constexpr std::int64_t kMs = 1000000;
constexpr std::int64_t kByteAt3M = 3333;     // ns a byte takes at 3000000 baud
constexpr std::int64_t kByteAt115k = 86806;  // ... at 115200 baud

struct Packet {
  std::size_t size;
  std::int64_t atNs;
  bool operator==(const Packet&) const = default;
};

void PrintTo(const Packet& p, std::ostream* os) { *os << p.size << " bytes at " << p.atNs << " ns"; }

// Feeds `count` bytes (0, 1, 2, ... in order) crossing `spacingNs` apart from `firstNs` on, then
// releases every packet at its time; checks that each byte goes out once, in order.
std::vector<Packet> Packets(int latencyMs, std::size_t count, std::int64_t firstNs, std::int64_t spacingNs) {
  AdapterBuffer adapter(latencyMs);
  for (std::size_t i = 0; i < count; ++i) {
    adapter.Arrive(static_cast<std::uint8_t>(i), firstNs + static_cast<std::int64_t>(i) * spacingNs);
  }
  std::vector<Packet> packets;
  std::size_t next = 0;
  while (!adapter.empty()) {
    const std::int64_t at = adapter.NextReleaseNs();
    EXPECT_TRUE(adapter.Release(at - 1).empty()) << "a packet left before its time";
    const std::vector<std::uint8_t> packet = adapter.Release(at);
    if (packet.empty()) {
      ADD_FAILURE() << "nothing released at the announced time";
      break;
    }
    for (std::uint8_t byte : packet) EXPECT_EQ(static_cast<std::uint8_t>(next++), byte);
    packets.push_back({packet.size(), at});
  }
  EXPECT_EQ(count, next);
  EXPECT_EQ(-1, adapter.NextReleaseNs());
  return packets;
}

TEST(AdapterBuffer, HoldsBytesUntil62AreWaitingOrTheTimerRunsOut) {
  struct Case {
    const char* name;
    int latencyMs;
    std::size_t count;
    std::int64_t spacingNs;  // 0: all at once (an unpaced write)
    std::vector<Packet> packets;
  };
  const Case cases[] = {
      {"a request waits for the timer", 16, 5, 0, {{5, 16 * kMs}}},
      {"62 at once go at once", 16, 62, 0, {{62, 0}}},
      {"more than a packet: full packets, then the timer", 16, 130, 0, {{62, 0}, {62, 0}, {6, 16 * kMs}}},
      // At 3000000 baud the 62nd byte crosses long before 16 ms: it sends the packet; the rest
      // starts a new timer with its own first byte.
      {"paced, a packet fills before the timer", 16, 70, kByteAt3M,
       {{62, 61 * kByteAt3M}, {8, 62 * kByteAt3M + 16 * kMs}}},
      // At 115200 baud with a 1 ms timer, 12 bytes have crossed when it runs out.
      {"paced, the timer runs out first", 1, 20, kByteAt115k,
       {{12, 1 * kMs}, {8, 12 * kByteAt115k + 1 * kMs}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.packets, Packets(c.latencyMs, c.count, 0, c.spacingNs));
  }
}

TEST(AdapterBuffer, BytesStillOnTheWireStayBehind) {
  AdapterBuffer adapter(1);
  adapter.Arrive(1, 0);
  adapter.Arrive(2, 5 * kMs);  // crosses after the first byte's timer has run out
  EXPECT_EQ(1 * kMs, adapter.NextReleaseNs());
  EXPECT_EQ(std::vector<std::uint8_t>{1}, adapter.Release(10 * kMs));
  EXPECT_EQ(6 * kMs, adapter.NextReleaseNs());
  EXPECT_EQ(std::vector<std::uint8_t>{2}, adapter.Release(10 * kMs));
}

}  // namespace
