#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "newc_expected.h"
#include "newc_writer.h"
#include "support/child_process.h"

namespace {

// Runs one write_newc_entry into a memory stream and returns what it wrote.
std::string Entry(const char* source, std::uint32_t ino, std::uint32_t mode, const char* name,
                  newc_result* result = nullptr) {
  char* buf = nullptr;
  std::size_t len = 0;
  std::FILE* out = open_memstream(&buf, &len);
  const newc_result ok = write_newc_entry(out, source, ino, mode, name);
  std::fclose(out);
  std::string bytes(buf, len);
  std::free(buf);
  if (result != nullptr) *result = ok;
  return bytes;
}

class NewcWriterTest : public testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(NewcWriterTest, InitEntryOfFiveBytesMatchesTheFormatByteForByte) {
  WriteFileBytes(dir_.File("src"), "ABCDE");
  const std::string expected = std::string("070701000002D10000816D00000000000000000000000100000000"
                                           "000000050000000000000000000000000000000000000005"
                                           "00000000init") +
                               std::string(2, '\0') + "ABCDE" + std::string(3, '\0');
  EXPECT_EQ(expected, Entry(dir_.File("src").c_str(), 721, 0100555, "init"));
  EXPECT_EQ(124u, expected.size());
}

// Every remainder of the name length and of the data size, against the layout rules:
// header + name + NUL padded to 4, then data padded to 4.
TEST_F(NewcWriterTest, PadsNameAndDataForEveryRemainder) {
  const char* const names[] = {"abcd", "abcde", "ab", "abc", "TRAILER!!!", "x"};
  const std::size_t sizes[] = {1, 2, 3, 4, 5, 6, 7, 8, 1000, 1001};
  for (const char* name : names) {
    for (std::size_t size : sizes) {
      SCOPED_TRACE(std::string(name) + " / " + std::to_string(size));
      std::string data(size, '\0');
      for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + i % 26);
      WriteFileBytes(dir_.File("src"), data);

      const std::size_t name_len = std::strlen(name);
      const std::size_t name_zeros = 4 - ((110 + name_len) % 4);
      const std::size_t data_zeros = (4 - size % 4) % 4;
      const std::string expected = Header(9, 0100644, size, name_len + 1) + name +
                                   std::string(name_zeros, '\0') + data + std::string(data_zeros, '\0');
      const std::string got = Entry(dir_.File("src").c_str(), 9, 0100644, name);
      EXPECT_EQ(expected, got);
      EXPECT_EQ(0u, got.size() % 4);
      EXPECT_GE(name_zeros, 1u);
    }
  }
}

TEST_F(NewcWriterTest, TrailerIs124BytesWithFourZerosAfterTheName) {
  const std::string got = Entry(nullptr, 722, 0, "TRAILER!!!");
  EXPECT_EQ(Header(722, 0, 0, 11) + "TRAILER!!!" + std::string(4, '\0'), got);
  EXPECT_EQ(124u, got.size());
}

// Sources that give no data must give exactly the entry of a null source, quietly.
TEST_F(NewcWriterTest, SourcesWithoutDataGiveTheNullSourceEntry) {
  WriteFileBytes(dir_.File("empty"), "");
  mkdir(dir_.File("dir").c_str(), 0755);
  mkfifo(dir_.File("fifo").c_str(), 0644);  // opening must not wait for a writer
  WriteFileBytes(dir_.File("unreadable"), "secret");
  chmod(dir_.File("unreadable").c_str(), 0);
  const std::string null_entry = Entry(nullptr, 721, 0100555, "init");
  for (const char* source : {"missing", "empty", "dir", "fifo", "unreadable"}) {
    SCOPED_TRACE(source);
    if (std::string(source) == "unreadable" && geteuid() == 0) continue;  // root reads anything
    EXPECT_EQ(null_entry, Entry(dir_.File(source).c_str(), 721, 0100555, "init"));
  }
}

TEST_F(NewcWriterTest, RefusesASourceTooLargeForTheSizeField) {
  const std::string path = dir_.File("huge");
  WriteFileBytes(path, "");
  ASSERT_EQ(0, truncate(path.c_str(), 0x100000000LL));  // sparse: costs no disk
  newc_result result = newc_result::written;
  EXPECT_EQ("", Entry(path.c_str(), 721, 0100555, "init", &result));
  EXPECT_EQ(newc_result::too_large, result);

  // The largest size that fits is accepted; /dev/null takes the 4 GiB (read a piece at a time).
  ASSERT_EQ(0, truncate(path.c_str(), 0xFFFFFFFFLL));
  std::FILE* sink = std::fopen("/dev/null", "w");
  ASSERT_NE(nullptr, sink);
  EXPECT_EQ(newc_result::written, write_newc_entry(sink, path.c_str(), 721, 0100555, "init"));
  EXPECT_EQ(0, std::ferror(sink));
  std::fclose(sink);
}

}  // namespace
