// The entry's data reaches the archive byte for byte whichever way it travels: copied by the
// kernel, through the buffer, or partly one way and then the other; and a source cut short on
// either way is reported, never read past its end.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>

#include "cut_shim.h"
#include "data_copy.h"
#include "newc_expected.h"
#include "newc_writer.h"
#include "support/child_process.h"

namespace {

// What the kernel was asked for and what it copied, across one archive.
int g_calls = 0;
std::uint64_t g_kernel_bytes = 0;

ssize_t Counted(ssize_t n) {
  ++g_calls;
  if (n > 0) g_kernel_bytes += static_cast<std::uint64_t>(n);
  return n;
}

ssize_t KernelCopy(int in, off64_t* in_off, int out, off64_t* out_off, std::size_t len, unsigned flags) {
  return Counted(copy_file_range(in, in_off, out, out_off, len, flags));
}

ssize_t Refuses(int, off64_t*, int, off64_t*, std::size_t, unsigned) {
  errno = EXDEV;
  return Counted(-1);
}

// Copies an unaligned first part, then says the file systems cannot go on.
ssize_t StopsAfterAPart(int in, off64_t* in_off, int out, off64_t* out_off, std::size_t len, unsigned flags) {
  if (g_calls > 0) {
    errno = EOPNOTSUPP;
    return Counted(-1);
  }
  return Counted(copy_file_range(in, in_off, out, out_off, std::min<std::size_t>(len, 65539), flags));
}

// Three short copies and then none at all.
ssize_t EndsEarly(int in, off64_t* in_off, int out, off64_t* out_off, std::size_t len, unsigned flags) {
  if (g_calls == 3) return Counted(0);
  return Counted(copy_file_range(in, in_off, out, out_off, std::min<std::size_t>(len, 4099), flags));
}

// Short copies all the way: the writer has to keep asking.
ssize_t SmallPieces(int in, off64_t* in_off, int out, off64_t* out_off, std::size_t len, unsigned flags) {
  return Counted(copy_file_range(in, in_off, out, out_off, std::min<std::size_t>(len, 8191), flags));
}

enum class Output { kFile, kPipe, kMemory };

class DataCopyTest : public testing::Test {
 protected:
  void TearDown() override { RemoveCut(); }

  // The "init" entry and the trailer, with the stream's position after "init" in *init_end
  // (-1 where the output cannot tell).
  std::string Archive(Output output, off_t* init_end, newc_result* init = nullptr) {
    const std::string src = dir_.File("src");
    *init_end = -1;
    auto write_both = [&](std::FILE* out) {
      const newc_result result = write_newc_entry(out, src.c_str(), 721, 0100555, "init");
      if (init != nullptr) *init = result;
      if (output != Output::kPipe) *init_end = ftello(out);
      write_newc_entry(out, nullptr, 722, 0, "TRAILER!!!");
    };
    switch (output) {
      case Output::kFile: {
        std::FILE* out = std::fopen(dir_.File("out.img").c_str(), "we");
        if (out == nullptr) return "fopen failed";
        write_both(out);
        std::fclose(out);
        return ReadFileBytes(dir_.File("out.img"));
      }
      case Output::kPipe: {
        int fds[2];
        if (pipe(fds) != 0) return "pipe failed";
        std::string bytes;
        std::thread reader([&] {
          char buf[65536];
          for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<std::size_t>(n));
        });
        std::FILE* out = fdopen(fds[1], "w");
        write_both(out);
        std::fclose(out);
        reader.join();
        close(fds[0]);
        return bytes;
      }
      case Output::kMemory: {
        char* buf = nullptr;
        std::size_t len = 0;
        std::FILE* out = open_memstream(&buf, &len);
        write_both(out);
        std::fclose(out);
        std::string bytes(buf, len);
        std::free(buf);
        return bytes;
      }
    }
    return "";
  }

  // Archives the source with `copier` behind the kernel copy and compares the result with
  // `expected`, byte for byte; g_calls and g_kernel_bytes then say what the copier did.
  void ExpectArchive(Output output, range_copier copier, const std::string& expected, off_t* init_end) {
    copy_range = copier;
    g_calls = 0;
    g_kernel_bytes = 0;
    newc_result init = newc_result::read_failed;
    const std::string got = Archive(output, init_end, &init);
    EXPECT_EQ(newc_result::written, init);
    EXPECT_EQ(expected.size(), got.size());
    EXPECT_TRUE(expected == got) << "archive differs from the expected bytes";
  }

  TempDir dir_;
};

TEST_F(DataCopyTest, ArchiveIsTheSameWhicheverPathCopiedTheData) {
  // Larger than a pipe's buffer, the stream's and the copy's own (after the kernel's unaligned
  // part too), and a remainder of 1 so that 3 zeros follow.
  constexpr std::size_t kSize = DATA_BUFFER_SIZE + 70001;
  std::string data(kSize, '\0');
  for (std::size_t i = 0; i < kSize; ++i) data[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
  WriteFileBytes(dir_.File("src"), data);
  const std::string expected = Header(721, 0100555, kSize, 5) + "init" + std::string(2, '\0') + data +
                               std::string(3, '\0') + Header(722, 0, 0, 11) + "TRAILER!!!" +
                               std::string(4, '\0');
  constexpr off_t kInitEnd = 116 + kSize + 3;

  struct Case {
    const char* name;
    Output output;
    range_copier copier;
    int calls;                  // -1: as many as it takes
    std::uint64_t kernel_bytes;
  };
  const Case cases[] = {
      {"file, the kernel copies all", Output::kFile, KernelCopy, -1, kSize},
      {"file, in short pieces", Output::kFile, SmallPieces, (kSize + 8190) / 8191, kSize},
      {"file, the kernel refuses", Output::kFile, Refuses, 1, 0},
      {"file, stops after a part", Output::kFile, StopsAfterAPart, 2, 65539},
      {"file, ends early", Output::kFile, EndsEarly, 4, 3 * 4099},
      {"pipe: the kernel refuses it", Output::kPipe, KernelCopy, 1, 0},
      {"memory stream: no descriptor", Output::kMemory, KernelCopy, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    off_t init_end = -1;
    ExpectArchive(c.output, c.copier, expected, &init_end);
    if (c.output != Output::kPipe) {
      EXPECT_EQ(kInitEnd, init_end);
    }
    if (c.calls >= 0) {
      EXPECT_EQ(c.calls, g_calls);
    }
    EXPECT_EQ(c.kernel_bytes, g_kernel_bytes);
  }
}

// Data that has no zero byte in it, so that a zero in the archive's copy is one the source never had.
std::string NoZeros(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(1 + (i * 131 + i / 4099) % 255);
  return data;
}

// A source that becomes shorter while its data is copied (a build rewriting it): the entry is
// reported as cut short, whichever way the data travels and wherever the cut falls: at the
// start, in the middle of a page, on a page boundary, in a later piece of the buffer. What
// reached the output up to the new end is the source's.
// A source that grows gives the size it had at the start.
TEST_F(DataCopyTest, SourceCutShortIsReportedWhereverTheCutFalls) {
  const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  const std::uint64_t piece = DATA_BUFFER_SIZE;
  const std::uint64_t size = 2 * piece + 3 * page + 4321;
  const std::string data = NoZeros(static_cast<std::size_t>(size));
  struct Case {
    const char* name;
    CutPath path;
    Output output;
    std::uint64_t at, to;  // the cut: after `at` bytes copied, the source has `to` bytes
    newc_result result;
  };
  const Case cases[] = {
      {"kernel, at the start", CutPath::kKernel, Output::kFile, 0, 0, newc_result::source_shrank},
      {"kernel, at the start, a little left", CutPath::kKernel, Output::kFile, 0, 1001, newc_result::source_shrank},
      {"kernel, in the middle", CutPath::kKernel, Output::kFile, 100001, 150001, newc_result::source_shrank},
      {"kernel, at a page boundary", CutPath::kKernel, Output::kFile, 16 * page, 16 * page, newc_result::source_shrank},
      {"kernel, below what it has copied", CutPath::kKernel, Output::kFile, piece + 1000, 4096, newc_result::source_shrank},
      {"kernel, one byte short", CutPath::kKernel, Output::kFile, size - 1, size - 1, newc_result::source_shrank},
      {"buffer, at the start", CutPath::kBuffer, Output::kFile, 0, 0, newc_result::source_shrank},
      {"buffer, in the middle", CutPath::kBuffer, Output::kFile, 100001, 150001, newc_result::source_shrank},
      {"buffer, at a page boundary", CutPath::kBuffer, Output::kFile, 16 * page, 16 * page, newc_result::source_shrank},
      {"buffer, in a later piece", CutPath::kBuffer, Output::kFile, piece + page, piece + page + 7, newc_result::source_shrank},
      {"buffer, below what it has read", CutPath::kBuffer, Output::kFile, piece + page, 4096, newc_result::source_shrank},
      {"buffer, one byte short", CutPath::kBuffer, Output::kFile, size - 1, size - 1, newc_result::source_shrank},
      {"buffer into a pipe, in the middle", CutPath::kBuffer, Output::kPipe, 100001, 150001, newc_result::source_shrank},
      {"buffer into a pipe, at a page boundary", CutPath::kBuffer, Output::kPipe, 16 * page, 16 * page, newc_result::source_shrank},
      {"kernel, grows", CutPath::kKernel, Output::kFile, 100001, size + 5000, newc_result::written},
      {"buffer, grows", CutPath::kBuffer, Output::kFile, 100001, size + 5000, newc_result::written},
  };
  const std::string expected = Header(721, 0100555, size, 5) + "init" + std::string(2, '\0') + data +
                               std::string(3 - (size + 3) % 4, '\0') + Header(722, 0, 0, 11) +
                               "TRAILER!!!" + std::string(4, '\0');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileBytes(dir_.File("src"), data);
    InstallCut(c.path, dir_.File("src"), c.at, c.to);
    off_t init_end = -1;
    newc_result init = newc_result::written;
    const std::string got = Archive(c.output, &init_end, &init);
    RemoveCut();
    EXPECT_TRUE(CutDone());
    EXPECT_EQ(c.result, init);
    if (c.result == newc_result::written) {
      EXPECT_TRUE(expected == got) << "archive differs from the expected bytes";
      continue;
    }
    // Header, whatever part of the data came before the failure was seen, the trailer.
    ASSERT_GE(got.size(), 116u + 124u);
    EXPECT_EQ(expected.substr(0, 116), got.substr(0, 116));  // the header states the size at the start
    const std::size_t kept = std::min<std::size_t>(c.to, got.size() - 116 - 124);
    std::size_t first = 0;
    while (first < kept && data[first] == got[116 + first]) ++first;
    EXPECT_EQ(kept, first) << "data before the cut differs from byte " << first << " on, of " << got.size() - 116;
  }
}

}  // namespace
