// The whole download as the front end runs it: port opening, synchronisation, image load, result
// codes, and complete downloads in both protocols against a scripted chip.
#include <cerrno>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>

#include "download/driver.h"
#include "download_fixture.h"

namespace {

// Handle the scripted port returns when a case does not choose another.
constexpr std::int32_t kPort = 5;

class RunDownloadTest : public DownloadTest {
 protected:
  std::int32_t Run(std::int32_t secondBaudRate = 0) {
    std::int32_t result = -1;
    // The first rate is 115200 with flag 0x101. With the default secondBaudRate of 0, no test here
    // reopens the port.
    output = CaptureStdout([&] { result = fw_upload_RunDownload("/dev/ttyTEST", 115200, 0x101, secondBaudRate); });
    return result;
  }
  std::string output;
};

TEST_F(RunDownloadTest, NoPortOrNoImageGivesResult1BeforeAnyTraffic) {
  struct Case {
    const char* name;
    std::int32_t openResult;
    bool withImage;
    std::int32_t result;
  };
  const Case cases[] = {
      {"port failed", INVALID_PORT, true, 1},
      {"handle above the limit", PORT_HANDLE_MAX + 7, true, 1},
      {"no image file", kPort, false, 1},
      // The highest usable handle goes on to synchronise; the empty image then ends the run.
      {"highest usable handle", PORT_HANDLE_MAX, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetForCase();
    if (c.withImage) OpenImage({});
    port.openResults = {c.openResult};
    // A single 0xA5 would end synchronisation. For result 1 it must still be unread afterwards.
    port.Feed({0xA5});
    EXPECT_EQ(Run(), c.result);
    ASSERT_EQ(port.opens.size(), 1u);
    EXPECT_EQ(port.opens[0].portName, "/dev/ttyTEST");
    EXPECT_EQ(port.opens[0].baudRate, 115200);
    EXPECT_EQ(port.opens[0].flowControl, 1);  // low byte of the flag
    if (c.result == 1) {
      EXPECT_EQ(output, "\nPort is not open or file not found\n");
      EXPECT_EQ(port.input.size(), 1u) << "no header wait may happen";
    } else {
      EXPECT_EQ(output, "\nError:Download Size is 0\n");
    }
    EXPECT_TRUE(port.written.empty());
  }
}

TEST_F(RunDownloadTest, LengthProtocolDownloadsEveryBlock) {
  // The image is 80 bytes: the first block is 16 header + 32 payload, then two 16-byte header-only
  // blocks. Progress is printed after each block, at 48, 64 and 80.
  const Bytes first = ImageBlock(1, Pattern(32, 0x40));
  const Bytes last = ImageBlock(7, {});
  const Bytes terminator = ImageBlock(2, {});
  const Bytes image = Concat({first, last, terminator});
  OpenImage(image);
  // Synchronisation takes only the first A5; the transfer's header wait skips the rest of that
  // frame, and the chip asks again.
  PlayChip({
      {Concat({LengthRequest(16), LengthRequest(16)}), 1 + 16},
      {LengthRequest(32), 1 + 32},
      {LengthRequest(16), 1 + 16},
      {LengthRequest(16), 1 + 16},
      {LengthRequest(0), 1},
  });
  // The chip's request for 0 bytes gets a lone ack and ends the transfer with result 0.
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(Hex(port.written), Hex(Concat({kLengthAck, Slice(first, 0, 16), kLengthAck, Slice(first, 16, 32),
                                           kLengthAck, last, kLengthAck, terminator, kLengthAck})));
  EXPECT_EQ(output, Progress(48, 80) + Progress(64, 80) + Progress(80, 80));
  EXPECT_TRUE(ChipFinished());
  EXPECT_EQ(UploadState.protocolMode, MODE_LENGTH_REQUEST);
  // The length protocol leaves the offset bias at 0; only the offset protocol sets it.
  EXPECT_EQ(UploadState.offsetBias, 0u);
  EXPECT_EQ(UploadState.imageSize, 80);
}

TEST_F(RunDownloadTest, OffsetProtocolDownloadsEveryRange) {
  // Synchronisation serves kBootBlock at chip offset 0 and leaves a bias of 16. Chip offset 16
  // therefore reads image byte 0, offset 32 reads byte 16, and offset 48 reads the last 8 bytes.
  const Bytes image = Pattern(40, 0x11);
  OpenImage(image);
  PlayChip({
      {DataRequest(16, 0), 2 + 16},
      {DataRequest(16, 16), 0},  // ends synchronisation unanswered; the chip asks again
      {DataRequest(16, 16), 2 + 16},
      {DataRequest(16, 32), 2 + 16},
      {DataRequest(8, 48), 2 + 8},
      {DataRequest(0, 0), 2},
  });
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(Hex(port.written), Hex(Concat({kAck, kBootBlock, kAck, Slice(image, 0, 16), kAck, Slice(image, 16, 16),
                                           kAck, Slice(image, 32, 8), kAck})));
  EXPECT_EQ(output, Progress(16, 40) + Progress(32, 40) + Progress(40, 40));
  EXPECT_TRUE(ChipFinished());
  EXPECT_EQ(UploadState.offsetBias, 16u);
}

TEST_F(RunDownloadTest, SynchronisationServesTheBootBlock) {
  // Flipping the lowest bit of the CRC byte is enough for the loader to reject the frame.
  Bytes badCrc = DataRequest(16, 0);
  badCrc.back() ^= 0x01;
  struct Case {
    const char* name;
    std::vector<ChipStep> sync;  // ends synchronisation; the chip then ends the transfer
    Bytes written;               // during synchronisation
    std::uint32_t offsetBias;
    int flushes;
  };
  // Awaits of 18 are ack plus 16 served bytes, and 6 is one NAK. The bias is 16 whatever offset
  // ends synchronisation, 8 and 20 included. After seven error requests it stays 0, with one input
  // flush for each of the six answered ones.
  const Case cases[] = {
      {"repeated offset gets the boot block again, a new one ends",
       {{DataRequest(16, 0), 18}, {DataRequest(16, 0), 18}, {DataRequest(16, 16), 0}},
       Concat({kAck, kBootBlock, kAck, kBootBlock}),
       16,
       0},
      {"a request for 8 bytes",
       {{DataRequest(8, 0), 10}, {DataRequest(16, 8), 0}},
       Concat({kAck, Slice(kBootBlock, 0, 8)}),
       16,
       0},
      {"a request beyond the boot block is padded with zeros",
       {{DataRequest(20, 0), 22}, {DataRequest(16, 20), 0}},
       Concat({kAck, kBootBlock, Zeros(4)}),
       16,
       0},
      {"the seventh error request ends it unanswered; serving does not reset the count",
       {{DataRequest(16, 0, 0x01), 6},
        {DataRequest(16, 0, 0x01), 6},
        {DataRequest(16, 0, 0x01), 6},
        {DataRequest(16, 0), 18},
        {DataRequest(16, 0, 0x01), 6},
        {DataRequest(16, 0, 0x01), 6},
        {DataRequest(16, 0, 0x01), 6},
        {DataRequest(16, 0, 0x01), 0}},
       Concat({Nak(0), Nak(0), Nak(0), kAck, kBootBlock, Nak(0), Nak(0), Nak(0)}),
       0,
       6},
      {"a damaged request is answered with the CRC error and changes nothing",
       {{badCrc, 2}, {DataRequest(16, 0), 18}, {DataRequest(16, 16), 0}},
       Concat({kCrcError, kAck, kBootBlock}),
       16,
       0},
      {"a request for 0 bytes is ignored",
       {{DataRequest(0, 0), 0}, {DataRequest(16, 0), 18}, {DataRequest(16, 16), 0}},
       Concat({kAck, kBootBlock}),
       16,
       0},
      {"an announcement is answered, then the previous request is acted on again",
       {{DataRequest(16, 0), 18}, {Announcement(0x1234, 1), 2 + 18}, {DataRequest(16, 16), 0}},
       Concat({kAck, kBootBlock, kAck, kAck, kBootBlock}),
       16,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetForCase();
    OpenImage(Pattern(32, 0));
    std::vector<ChipStep> steps = c.sync;
    // Every case closes with the chip's zero-length request, whose ack the written check appends.
    steps.push_back({DataRequest(0, 0), 2});
    PlayChip(steps);
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(Hex(port.written), Hex(Concat({c.written, kAck})));
    EXPECT_EQ(UploadState.offsetBias, c.offsetBias);
    EXPECT_EQ(port.inputFlushes, c.flushes);
    EXPECT_TRUE(ChipFinished());
  }
}

TEST_F(RunDownloadTest, SilentChipKeepsSynchronisationWaiting) {
  OpenImage({});
  // The only header byte comes at 300000 virtual ms, far past the transfer's 20000 ms limit.
  // Synchronisation still waits for it, and the empty image then ends the run with 3.
  FeedLater(300000, {0xA5});
  EXPECT_EQ(Run(), 3);
  EXPECT_GE(port.nowMs, 300000u);
  EXPECT_EQ(output, "\nError:Download Size is 0\n");
}

TEST_F(RunDownloadTest, ImageThatCannotBeLoadedGivesItsResultCode) {
  const std::string path = dir.File("image.bin");
  struct Case {
    const char* name;
    Bytes content;
    std::function<std::FILE*()> open;
    std::int32_t result;
    const char* output;
    int imageErrno;
  };
  const Case cases[] = {
      {"a pipe cannot be positioned", {},
       [] {
         // The pipe's read end cannot be positioned, so fseek fails even though data is waiting in
         // it.
         int fds[2];
         if (pipe(fds) != 0) return static_cast<std::FILE*>(nullptr);
         const char data[] = "0123456789";
         EXPECT_EQ(write(fds[1], data, sizeof data), static_cast<ssize_t>(sizeof data));
         close(fds[1]);
         return fdopen(fds[0], "rb");
       },
       2, "\nfseek failed\n", ESPIPE},
      {"an empty file", {}, [&] { return std::fopen(path.c_str(), "rb"); }, 3, "\nError:Download Size is 0\n", 0},
      // Grown past the chip's offsets while the loader waited for the chip (sparse: costs no disk).
      {"a file grown past 4 GiB", Pattern(100, 1),
       [&] { return truncate(path.c_str(), 5LL << 30) == 0 ? std::fopen(path.c_str(), "rb") : nullptr; }, 5,
       "\nError:Read File Fail\n", EFBIG},
      // A stream opened for writing only can be positioned but yields no bytes.
      {"a stream that cannot be read", Pattern(100, 1), [&] { return std::fopen(path.c_str(), "ab"); }, 5, "\nError:Read File Fail\n", EBADF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetForCase();
    OpenImage(c.content);
    // OpenImage still writes the case's content to the file, which the truncate and append cases
    // reuse. Its stream is then replaced by the case's own.
    std::fclose(UploadState.imageFile);
    UploadState.imageFile = c.open();
    ASSERT_NE(UploadState.imageFile, nullptr);
    port.Feed({0xA5});
    EXPECT_EQ(Run(), c.result);
    EXPECT_EQ(output, c.output);
    // The refusal's errno is kept in the state: ESPIPE, EFBIG or EBADF, and 0 for the empty file.
    EXPECT_EQ(UploadState.imageErrno, c.imageErrno);  // the reason its refusal names
    // A failed load writes nothing to the port: synchronisation on a bare 0xA5 sends no reply.
    EXPECT_TRUE(port.written.empty());
  }
}

#if defined(__SANITIZE_ADDRESS__)
#define UNDER_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)  // clang's spelling
#define UNDER_ADDRESS_SANITIZER 1
#endif
#endif

TEST_F(RunDownloadTest, NoMemoryForTheImageGivesResult11) {
#if defined(UNDER_ADDRESS_SANITIZER)
  GTEST_SKIP() << "the address sanitizer needs far more address space than the limit leaves";
#endif
  // Running under an emulator needs extra address space, which the limit below would take away.
  if (!TestEmulator().empty()) GTEST_SKIP() << "the emulator needs address space of its own";
  OpenImage({});
  // A sparse 1 GiB file sets imageSize without using disk space. Only the loader's copy would need
  // the memory.
  ASSERT_EQ(truncate(dir.File("image.bin").c_str(), 1L << 30), 0);  // sparse: costs no disk
  port.Feed({0xA5});

  // Leave room for small allocations but not for a copy of the image.
  std::size_t vmPages = 0;
  // The first field of /proc/self/statm is the process's total size in pages.
  std::ifstream("/proc/self/statm") >> vmPages;
  ASSERT_GT(vmPages, 0u);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
  rlimit tight = saved;
  // The limit is the current size plus 256 MiB. Small allocations still fit, but a 1 GiB buffer
  // cannot.
  tight.rlim_cur = vmPages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (256L << 20);
  // Lowering an existing smaller limit up to this one would loosen it, so the case is skipped
  // instead.
  if (saved.rlim_cur != RLIM_INFINITY && saved.rlim_cur < tight.rlim_cur) GTEST_SKIP() << "address space already limited";
  ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
  const std::int32_t result = Run();
  // The limit is restored before any check, so failures and later tests run with the full address
  // space.
  ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);

  EXPECT_EQ(result, 11);
  EXPECT_EQ(output, "malloc() returned NULL while allocating size for file");
  EXPECT_EQ(UploadState.imageErrno, ENOMEM);
  // The size is recorded before the allocation fails.
  EXPECT_EQ(UploadState.imageSize, 1L << 30);
}

TEST_F(RunDownloadTest, TransferSilenceGivesResult4WithoutRealWaiting) {
  OpenImage(Pattern(64, 3));
  port.Feed({0xA5});
  EXPECT_EQ(Run(), 4);
  EXPECT_EQ(output, "\n0xa5,0xaa,0xab or 0xa7 is not received in 20000 ms\n");
  // The wait runs on the virtual clock: just over 20000 ms passes, and nothing is written because
  // no request ever came.
  EXPECT_GT(port.nowMs, 20000u);
  EXPECT_LT(port.nowMs, 30000u);
  EXPECT_TRUE(port.written.empty());
}

TEST_F(RunDownloadTest, UnsupportedSecondRateIsFoundOnlyAfterSynchronisation) {
  OpenImage(Pattern(64, 3));
  // The second request, at offset 16, ends synchronisation and is left pending for the switch,
  // which refuses 9600 before answering it.
  PlayChip({{DataRequest(16, 0), 18}, {DataRequest(16, 16), 0}});
  EXPECT_EQ(Run(9600), 6);
  EXPECT_EQ(output,
            "\nSecond baud rate 9600 is not support\n"
            "\nTarnstep only supports the baud rate as 115200  3000000 \n");
  EXPECT_EQ(Hex(port.written), Hex(Concat({kAck, kBootBlock})));
  EXPECT_EQ(port.opens.size(), 1u);
  EXPECT_TRUE(port.closes.empty());
  // The switch runs before the image is loaded, so a refused rate leaves imageSize at 0.
  EXPECT_EQ(UploadState.imageSize, 0) << "the image is not loaded";
}

TEST_F(RunDownloadTest, SecondRateSwitchesThenTransfersFromTheProvingHeader) {
  const Bytes image = Pattern(40, 0x21);
  OpenImage(image);
  // After the switch the chip asks for offset 84: 84 - 16 bias - 68 consumed = image offset 0. The
  // reply is therefore image bytes 0 to 15.
  PlayChip({
      {DataRequest(16, 0), 18},
      {DataRequest(16, 16), 2 + 16},  // pending: served the switch header
      {DataRequest(52, 32), 2 + 52},  // payload; the port is reopened at the second rate
      // The header byte that proves the switch starts the chip's first image request.
      {DataRequest(16, 84), 2 + 16},
      {DataRequest(0, 0), 2},
  });
  EXPECT_EQ(Run(3000000), 0);
  ASSERT_EQ(port.opens.size(), 2u);
  EXPECT_EQ(port.opens[1].baudRate, 3000000);
  EXPECT_EQ(port.opens[1].flowControl, 1);
  EXPECT_EQ(UploadState.switchConsumed, 68u);
  ASSERT_GE(port.written.size(), 20u);
  // Only the last 20 bytes are checked: the ack, the 16 image bytes and the final ack. Everything
  // before them belongs to synchronisation and the switch.
  EXPECT_EQ(Hex(Slice(port.written, port.written.size() - 20, 20)), Hex(Concat({kAck, Slice(image, 0, 16), kAck})));
  EXPECT_EQ(output, Progress(16, 40));
  EXPECT_TRUE(ChipFinished());
}

TEST_F(RunDownloadTest, SilenceAfterTheSwitchAndItsFallbackGivesResult6) {
  OpenImage(Pattern(64, 3));
  // With 0xA5 the length protocol is used, so the header and payload requests carry counts and no
  // offsets.
  PlayChip({
      {{0xA5}, 0},                       // synchronisation
      {LengthRequest(16), 1 + 16},       // switch header
      {LengthRequest(52), 1 + 52},       // payload; silent at the second rate
  });
  EXPECT_EQ(Run(3000000), 6);
  EXPECT_EQ(output, "\n0xa5 or 0xaa is not received after changing baud rate in 2s.\n");
  ASSERT_EQ(port.opens.size(), 3u);
  EXPECT_EQ(port.opens[1].baudRate, 3000000);
  // The third opening is the single fallback to 115200 without flow control. Its silence fails the
  // run before the image is loaded.
  EXPECT_EQ(port.opens[2].baudRate, 115200);
  EXPECT_EQ(port.opens[2].flowControl, 0);
  EXPECT_EQ(UploadState.imageSize, 0) << "the image is not loaded";
}

}  // namespace
