// The entry's data reaches the archive byte for byte whichever way it travels: copied by the
// kernel, through the mapping, or partly one way and then the other.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>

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
  void TearDown() override { copy_range = ::copy_file_range; }

  // The "init" entry and the trailer, with the stream's position after "init" in *init_end
  // (-1 where the output cannot tell).
  std::string Archive(Output output, off_t* init_end) {
    const std::string src = dir_.File("src");
    *init_end = -1;
    auto write_both = [&](std::FILE* out) {
      write_newc_entry(out, src.c_str(), 721, 0100555, "init");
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

  TempDir dir_;
};

TEST_F(DataCopyTest, ArchiveIsTheSameWhicheverPathCopiedTheData) {
  // Larger than a pipe's buffer and the stream's, and a remainder of 1 so that 3 zeros follow.
  constexpr std::size_t kSize = 200001;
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
    copy_range = c.copier;
    g_calls = 0;
    g_kernel_bytes = 0;
    off_t init_end = -1;
    const std::string got = Archive(c.output, &init_end);
    EXPECT_EQ(expected.size(), got.size());
    EXPECT_TRUE(expected == got) << "archive differs from the expected bytes";
    if (c.output != Output::kPipe) {
      EXPECT_EQ(kInitEnd, init_end);
    }
    if (c.calls >= 0) {
      EXPECT_EQ(c.calls, g_calls);
    }
    EXPECT_EQ(c.kernel_bytes, g_kernel_bytes);
  }
}

}  // namespace
