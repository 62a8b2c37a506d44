#include "newc_writer.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "data_copy.h"

std::uint32_t next_ino = 721;

namespace {

constexpr std::size_t kHeaderSize = 110;
const char kZeros[4] = {0, 0, 0, 0};

// The data an entry takes from its source: 0 bytes for none.
struct SourceData {
  std::uint64_t size = 0;
  bool too_large = false;
};

// Any failure on the way means "no data": the archive stays well formed either way.
SourceData describe(int fd) {
  SourceData data;
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return data;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > NEWC_MAX_FILE_SIZE) {
    data.too_large = true;
    return data;
  }
  // A file that cannot be mapped has no data, as it always had; its first page tells.
  const auto probe = static_cast<std::size_t>(std::min<std::uint64_t>(size, 4096));
  void* map = mmap(nullptr, probe, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED || map == nullptr) return data;
  munmap(map, probe);
  data.size = size;
  return data;
}

}  // namespace

// O_NONBLOCK lets a FIFO open at once, and a regular file ignores it. A regular file that
// another process holds a write lease on (a Samba share, an NFS delegation) refuses such an open
// with EWOULDBLOCK and asks the holder to let go; then the same file is opened again through its
// O_PATH descriptor, without O_NONBLOCK, which waits for the holder as a plain open does. Only a
// regular file is waited for.
int open_newc_source(const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0 || errno != EWOULDBLOCK) return fd;

  const int path_fd = open(path, O_PATH | O_CLOEXEC);  // an O_PATH open breaks no lease
  if (path_fd < 0) return -1;
  struct stat st {};
  if (fstat(path_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(path_fd);
    errno = EWOULDBLOCK;
    return -1;
  }
  char reopen[32];
  std::snprintf(reopen, sizeof reopen, "/proc/self/fd/%d", path_fd);
  int waited = open(reopen, O_RDONLY | O_CLOEXEC);
  if (waited < 0 && errno == ENOENT) waited = open(path, O_RDONLY | O_CLOEXEC);  // no /proc
  const int err = errno;
  close(path_fd);
  errno = err;
  return waited;
}

newc_result write_newc_entry(std::FILE* out, const char* source_path, std::uint32_t ino,
                             std::uint32_t mode, const char* name) {
  const int fd = source_path == nullptr ? -1 : open_newc_source(source_path);
  const newc_result result = write_newc_entry_from(out, fd, ino, mode, name);
  const int err = errno;
  if (fd >= 0) close(fd);
  errno = err;
  return result;
}

newc_result write_newc_entry_from(std::FILE* out, int source_fd, std::uint32_t ino, std::uint32_t mode,
                                  const char* name) {
  const std::size_t name_len = std::strlen(name);
  const SourceData data = describe(source_fd);
  if (data.too_large) return newc_result::too_large;

  const std::uintmax_t filesize = data.size;
  const auto namesize = static_cast<std::uint32_t>(name_len + 1);
  std::fprintf(out, "%s%08X%08X%08X%08X%08X%08X%08jX%08X%08X%08X%08X%08X%08X%s", "070701", ino,
               mode, 0u, 0u, 1u, 0u, filesize, 0u, 0u, 0u, 0u, namesize, 0u, name);
  // The first of these zeros is the name's NUL.
  std::fwrite(kZeros, 1, 4 - ((kHeaderSize + name_len) % 4), out);
  if (data.size == 0) return newc_result::written;

  switch (copy_entry_data(out, source_fd, data.size)) {
    case data_result::copied:
      break;
    case data_result::source_shrank:
      return newc_result::source_shrank;
    case data_result::read_failed:
      return newc_result::read_failed;
    case data_result::write_failed:
      return newc_result::write_failed;
  }
  std::fwrite(kZeros, 1, 3 - ((data.size + 3) % 4), out);
  return newc_result::written;
}
