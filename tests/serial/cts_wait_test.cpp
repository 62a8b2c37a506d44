// The wait for CTS at the end of a download, through the driver seam on virtual time: it sleeps
// until the modem lines change where the driver offers that, sees a pulse too short for the line
// through the driver's counters, and falls back to looking every 10 ms where the driver has
// neither.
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
    bool waits;
  };
  const Driver drivers[] = {
      {"a UART: waits for a change, counts them", true, true},
      {"counts changes, no wait for them", true, false},
      {"neither (a pseudo-terminal)", false, false},
  };
  struct Case {
    const char* name;
    std::vector<std::int64_t> changesNs;
    std::int32_t result[3];        // per driver above: 0 asserted, 1 not
    std::int64_t answeredByMs[3];  // virtual time of the answer, at most
  };
  const Case cases[] = {
      {"asserted before the wait", {0}, {0, 0, 0}, {0, 0, 0}},
      {"asserted during the window", {300 * kMs}, {0, 0, 0}, {300, 310, 310}},
      {"a pulse shorter than any look", {300 * kMs, 300 * kMs}, {0, 0, 1}, {300, 310, 500}},
      {"asserted after the window", {600 * kMs}, {1, 1, 1}, {500, 500, 500}},
      {"never", {}, {1, 1, 1}, {500, 500, 500}},
  };
  for (std::size_t d = 0; d < 3; ++d) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(drivers[d].name) + ": " + c.name);
      FakeDriver driver;
      driver.virtualTime = true;
      driver.reportLines = true;
      driver.countsChanges = drivers[d].counts;
      driver.waitsForChanges = drivers[d].waits;
      driver.ctsChangesNs = c.changesNs;
      driver.Install();
      EXPECT_EQ(c.result[d], fw_upload_ComWaitCts_Linux(kPort, 500));
      EXPECT_LE(driver.NowMs(), c.answeredByMs[d]) << "virtual ms until the answer";
      if (c.result[d] == 1) {
        EXPECT_GE(driver.NowMs(), 500) << "not asserted is said only once the time has passed";
      }
      // Sleeping, not spinning: a wait on the driver lasts until the change, a look comes every 10 ms.
      EXPECT_LE(driver.changeWaits, 2);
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
