// The wait for CTS at the end of a download, through the driver seam on virtual time: it looks
// at the line every 10 ms and sees a pulse too short for the line through the driver's counters
// where the driver keeps them.
#include <gtest/gtest.h>

#include "fake_driver.h"
#include "serial/serial_linux.h"
#include "state/upload_state.h"

namespace {

constexpr std::int32_t kPort = 5;  // the fake driver answers for any descriptor
constexpr std::int64_t kMs = 1000000;

TEST(CtsWait, AssertedBeforeDuringAsAPulseOrNever) {
  struct Driver {
    const char* name;
    bool counts;
  };
  const Driver drivers[] = {
      {"counts the changes of the modem lines (a UART, a USB adapter)", true},
      {"counts none (a pseudo-terminal)", false},
  };
  struct Case {
    const char* name;
    std::vector<std::int64_t> changesNs;
    std::int32_t result[2];        // per driver above: 0 asserted, 1 not
    std::int64_t answeredByMs[2];  // virtual time of the answer, at most
  };
  const Case cases[] = {
      {"asserted before the wait", {0}, {0, 0}, {0, 0}},
      {"asserted during the window", {300 * kMs + 1}, {0, 0}, {310, 310}},
      {"a pulse shorter than any look", {300 * kMs + 1, 300 * kMs + 1}, {0, 1}, {310, 500}},
      {"asserted after the window", {600 * kMs}, {1, 1}, {500, 500}},
      {"never", {}, {1, 1}, {500, 500}},
  };
  for (std::size_t d = 0; d < 2; ++d) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(drivers[d].name) + ": " + c.name);
      FakeDriver driver;
      driver.virtualTime = true;
      driver.reportLines = true;
      driver.countsChanges = drivers[d].counts;
      driver.ctsChangesNs = c.changesNs;
      driver.Install();
      EXPECT_EQ(c.result[d], fw_upload_ComWaitCts_Linux(kPort, 500));
      EXPECT_LE(driver.NowMs(), c.answeredByMs[d]) << "virtual ms until the answer";
      if (c.result[d] == 1) {
        EXPECT_GE(driver.NowMs(), 500) << "not asserted is said only once the time has passed";
      }
      // A look every 10 ms, at the start and at the end: 51 in 500 ms, and no more.
      EXPECT_LE(driver.lineReads, driver.NowMs() / 10 + 1);
      FakeDriver::Uninstall();
    }
  }
}

TEST(CtsWait, NoPortWaitsOutTheTimeAsNotAsserted) {
  const timespec start = [] {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
  }();
  EXPECT_EQ(1, fw_upload_ComWaitCts_Linux(INVALID_PORT, 50));
  timespec end{};
  clock_gettime(CLOCK_MONOTONIC, &end);
  EXPECT_GE((end.tv_sec - start.tv_sec) * 1000 + (end.tv_nsec - start.tv_nsec) / 1000000, 50);
}

}  // namespace
