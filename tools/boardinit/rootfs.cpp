/*
 * Lists the unpacked root file system and reports which entries the manifest does not account for.
 * ListTree starts Walk at "/", and Walk sorts each directory's names and recurses into
 * subdirectories, giving a fixed depth-first order. ReportTree sorts each entry into one of three
 * groups: listed in the manifest, one of the kernel's built-in entries, or the rest. It checksums
 * the rest's regular files with FileCksum, which feeds CrcStep one byte at a time.
 */
#include "rootfs.h"

#include <algorithm>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "console.h"

namespace boardinit {
namespace {

void Walk(const std::string& dir, std::vector<Entry>* out) {
  // The root is passed as "" so that its children become "/name" and not "//name". An unreadable
  // directory is skipped without a message.
  DIR* handle = opendir(dir.empty() ? "/" : dir.c_str());
  if (handle == nullptr) return;
  std::vector<std::string> names;
  while (dirent* item = readdir(handle)) {
    const std::string name = item->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(handle);
  // Sorting makes the listing independent of readdir's order, so the same archives always print
  // the same lines.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    struct stat info{};
    // lstat describes a symbolic link itself, so a link to a directory is not descended into. An
    // entry that cannot be stat'ed is dropped.
    if (lstat(path.c_str(), &info) != 0) continue;
    out->push_back({path, info.st_mode, static_cast<std::uint64_t>(info.st_size)});
    if (S_ISDIR(info.st_mode)) Walk(path, out);
  }
}

// Processes the most significant bit first. The byte enters the top 8 bits, and each of the 8
// shifts folds in the polynomial when a 1 leaves bit 31. Nothing is reflected, and FileCksum
// starts the value at 0.
std::uint32_t CrcStep(std::uint32_t crc, std::uint8_t byte) {
  crc ^= static_cast<std::uint32_t>(byte) << 24;
  for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  return crc;
}

// The kernel unpacks its own built-in archive before the boot loader's: the default one holds
// these three entries.
bool KernelBuiltIn(const Entry& entry) {
  // Both path and type must match, so a regular file named /dev/console counts as a first-archive
  // entry.
  return (entry.path == "/dev" && S_ISDIR(entry.mode)) || (entry.path == "/root" && S_ISDIR(entry.mode)) ||
         (entry.path == "/dev/console" && S_ISCHR(entry.mode));
}

const char* TypeName(mode_t mode) {
  if (S_ISREG(mode)) return "file";
  if (S_ISDIR(mode)) return "directory";
  if (S_ISLNK(mode)) return "symlink";
  if (S_ISCHR(mode)) return "char-device";
  return "other";
}

}  // namespace

std::vector<Entry> ListTree() {
  std::vector<Entry> tree;
  Walk("", &tree);
  return tree;
}

bool FileCksum(const std::string& path, std::uint32_t* crc, std::uint64_t* size) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::uint32_t value = 0;
  std::uint64_t length = 0;
  std::uint8_t buffer[65536];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0) {
      close(fd);
      return false;
    }
    if (got == 0) break;
    for (ssize_t i = 0; i < got; ++i) value = CrcStep(value, buffer[i]);
    length += static_cast<std::uint64_t>(got);
  }
  close(fd);
  // The length is appended as its significant bytes, lowest first, with no trailing zero bytes. A
  // length of 300 feeds 0x2C and then 0x01. An empty file feeds nothing and gives ~0 = 4294967295.
  for (std::uint64_t rest = length; rest != 0; rest >>= 8) value = CrcStep(value, static_cast<std::uint8_t>(rest & 0xFF));
  *crc = ~value;
  *size = length;
  return true;
}

void ReportTree(const std::vector<Entry>& tree, const std::string& manifestPath) {
  std::set<std::string> manifest;
  if (FILE* file = std::fopen(manifestPath.c_str(), "re")) {
    char line[4096];
    while (std::fgets(line, sizeof line, file) != nullptr) {
      std::string path = line;
      while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
      // A line without a leading slash gets one, so "bin/tarnstep" matches the entry
      // "/bin/tarnstep". Blank lines are skipped, and duplicates collapse in the set.
      if (!path.empty()) manifest.insert(path[0] == '/' ? path : "/" + path);
    }
    std::fclose(file);
  } else {
    Say("rootfs: no manifest %s: every entry is counted as the first archive's", manifestPath.c_str());
  }
  std::size_t fromSecond = 0;
  std::size_t fromFirst = 0;
  std::string builtIn;
  for (const Entry& entry : tree) {
    // The manifest is checked first, so a built-in path that the manifest also lists counts as
    // second-archive.
    if (manifest.count(entry.path) != 0) {
      ++fromSecond;
      continue;
    }
    if (KernelBuiltIn(entry)) {
      builtIn += " " + entry.path;
      continue;
    }
    ++fromFirst;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    // Only regular files get a cksum. For other types, or when reading fails, lstat's size is
    // printed without one.
    if (S_ISREG(entry.mode) && FileCksum(entry.path, &crc, &size)) {
      Say("rootfs: first-archive entry %s type=%s mode=%04o size=%llu cksum=%u", entry.path.c_str(),
          TypeName(entry.mode), static_cast<unsigned>(entry.mode & 07777), static_cast<unsigned long long>(size), crc);
    } else {
      Say("rootfs: first-archive entry %s type=%s mode=%04o size=%llu", entry.path.c_str(), TypeName(entry.mode),
          static_cast<unsigned>(entry.mode & 07777), static_cast<unsigned long long>(entry.size));
    }
  }
  // The manifest total counts distinct listed paths, so a second-archive count below it means some
  // listed paths are absent from the tree.
  Say("rootfs: first-archive entries=%zu second-archive entries=%zu of %zu in the manifest, kernel built-in:%s",
      fromFirst, fromSecond, manifest.size(), builtIn.empty() ? " none" : builtIn.c_str());
}

}  // namespace boardinit
