// A chip that was already talking before tarnstep opened the port: a stray header byte and half a
// request wait on the line. tarnstep must not take them for the chip's first words; the download
// is the clean one, byte for byte.
#include "e2e_fixture.h"

namespace {

using namespace e2e;

TEST_F(TarnstepE2e, InputFromBeforeTheOpenIsIgnored) {
  struct Case {
    Protocol protocol;
    Bytes stale;
  };
  const Case cases[] = {
      // A5, then the first half of the request for a header: A5 10 00 EF FF.
      {Protocol::kLengthRequest, {0xA5, 0xA5, 0x10, 0x00}},
      // A7, then the first half of the request for the boot block: A7 10 00 00 00 00 00 00 00 69.
      {Protocol::kOffsetRequest, {0xA7, 0xA7, 0x10, 0x00, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Name(c.protocol));
    const std::string file = WriteImage(20000, 7);
    chipsim::Options options = ChipOptions(c.protocol);
    options.staleInput = c.stale;
    const DownloadRun run = Download(options, {"115200", "0", file});
    EXPECT_EQ(0, run.program.exitStatus) << run.program.err;
    ExpectCompleteOutput(run.program.out, Banner(run.port, file) + Progress(image_, c.protocol, options.maxRequest));
    ExpectImageReceived(run);
  }
}

}  // namespace
