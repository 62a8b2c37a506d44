// A whole download, in this process, through the Linux serial services, with a line that holds
// the loader's first answer back for a while and then lets it go (CTS asserted late): the held
// output's limit is not reached, and the image arrives byte for byte.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <thread>

#include "chipsim/image.h"
#include "chipsim/session.h"
#include "download/driver.h"
#include "frontend/frontend.h"
#include "serial/fake_driver.h"
#include "serial/port_io.h"
#include "serial/port_record.h"
#include "state/upload_state.h"
#include "support/child_process.h"
#include "support/generated_image.h"

namespace {

TEST(HeldLineDownload, LineThatLetsGoInTimeCompletesTheDownload) {
  for (const chipsim::Protocol protocol : {chipsim::Protocol::kLengthRequest, chipsim::Protocol::kOffsetRequest}) {
    SCOPED_TRACE(protocol == chipsim::Protocol::kLengthRequest ? "length" : "offset");
    TempDir dir;
    const std::string path = dir.File("image.bin");
    std::vector<std::uint8_t> image;
    ASSERT_TRUE(WriteGeneratedImage(path, 8192, 3, &image));

    chipsim::Options options;
    options.protocol = protocol;
    // The chip waits out the hold instead of repeating its request into it: a pile of repeats
    // is the length-request protocol's own trouble, not the held line's.
    options.retryMs = 5000;
    chipsim::Session chip(options);
    const std::string port = chip.Open();
    ASSERT_FALSE(port.empty()) << chip.error();
    // The chip ends its run on the exchange's end; once the loader has given up, it gets 2 s
    // more to read what is still on the line.
    std::atomic<std::uint64_t> loaderDoneMs{0};
    chipsim::Report report;
    std::thread chipThread([&] {
      report = chip.Run(chipsim::MonotonicMs() + 30000, [&] {
        return loaderDoneMs != 0 && chipsim::MonotonicMs() - loaderDoneMs > 2000;
      });
    });

    FakeDriver driver;
    driver.holdMs = 3000;  // well inside the 20000 ms limit
    driver.Install();
    fw_upload_ForgetPort();
    UploadState = UploadStateRecord{};
    fw_upload_InstallLinuxServices();
    UploadState.imageFile = std::fopen(path.c_str(), "rb");
    ASSERT_NE(nullptr, UploadState.imageFile);
    const std::int32_t result = fw_upload_RunDownload(port.c_str(), 115200, 0, 0);
    fw_upload_SendPendingOutput();  // the last answer, as the run's next step (its pause) sends it
    loaderDoneMs = chipsim::MonotonicMs();
    chipThread.join();
    FakeDriver::Uninstall();
    std::fclose(UploadState.imageFile);
    if (UploadState.portFd <= PORT_HANDLE_MAX) close(UploadState.portFd);
    fw_upload_ForgetPort();

    EXPECT_EQ(0, result);
    EXPECT_GE(driver.holdEndsNs, 0) << "the line held nothing";
    EXPECT_TRUE(report.completed);
    EXPECT_TRUE(image == report.assembled) << "the chip received other bytes than the image holds";
  }
}

}  // namespace
