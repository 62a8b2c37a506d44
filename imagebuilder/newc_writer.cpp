#include "newc_writer.h"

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

struct SourceData {
  int fd = -1;  // kept open for the kernel's copy
  void* map = nullptr;
  std::uint64_t size = 0;
  bool too_large = false;
};

// Any failure on the way means "no data": the archive stays well formed either way.
SourceData map_source(const char* path) {
  SourceData data;
  if (path == nullptr) return data;
  // O_NONBLOCK: a FIFO in the source's place must not hang the build; a regular file ignores it.
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return data;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    close(fd);
    return data;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > NEWC_MAX_FILE_SIZE) {
    close(fd);
    data.too_large = true;
    return data;
  }
  // Mapped even when the kernel will copy the data: whether the source maps decides whether it
  // has data at all, and the mapping is there for a copy the kernel refuses. Its pages are
  // touched only then.
  void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED || map == nullptr) {
    close(fd);
    return data;
  }
  madvise(map, size, MADV_SEQUENTIAL);
  data.fd = fd;
  data.map = map;
  data.size = size;
  return data;
}

}  // namespace

bool write_newc_entry(std::FILE* out, const char* source_path, std::uint32_t ino,
                      std::uint32_t mode, const char* name) {
  const std::size_t name_len = std::strlen(name);
  const SourceData data = map_source(source_path);
  if (data.too_large) return false;

  const std::uintmax_t filesize = data.size;
  const auto namesize = static_cast<std::uint32_t>(name_len + 1);
  std::fprintf(out, "%s%08X%08X%08X%08X%08X%08X%08jX%08X%08X%08X%08X%08X%08X%s", "070701", ino,
               mode, 0u, 0u, 1u, 0u, filesize, 0u, 0u, 0u, 0u, namesize, 0u, name);
  // The first of these zeros is the name's NUL.
  std::fwrite(kZeros, 1, 4 - ((kHeaderSize + name_len) % 4), out);
  if (data.size == 0) return true;

  copy_entry_data(out, data.fd, data.map, data.size);
  std::fwrite(kZeros, 1, 3 - ((data.size + 3) % 4), out);
  munmap(data.map, data.size);
  close(data.fd);
  return true;
}
