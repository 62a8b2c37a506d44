#include "data_copy.h"

#include <algorithm>
#include <cerrno>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22  // Linux 5.14; older kernels refuse it and the pages fault in as read
#endif

range_copier copy_range = ::copy_file_range;
data_writer write_data = ::write;

namespace {

// 1 while the source still holds at least `end` bytes, 0 when it has become shorter, -1 when it
// cannot be asked (errno says why).
int source_reaches(int source_fd, std::uint64_t end) {
  struct stat st {};
  if (fstat(source_fd, &st) != 0) return -1;
  return static_cast<std::uint64_t>(st.st_size) >= end ? 1 : 0;
}

// Copies as much of the source as the kernel takes to the output's descriptor, at its offset,
// and returns how many bytes that was. Anything it refuses (another file system, a pipe or a
// device as the output, no support at all), a copy that stops early and a failure are left to
// the mapping: it looks at the source's size before it reads, and a real write error shows
// again there. The kernel never copies past the source's end.
std::uint64_t copy_in_kernel(int source_fd, int out_fd, std::uint64_t size) {
  std::uint64_t done = 0;
  while (done < size) {
    off64_t in_offset = static_cast<off64_t>(done);
    const ssize_t n = copy_range(source_fd, &in_offset, out_fd, nullptr, size - done, 0);
    if (n <= 0) break;
    done += static_cast<std::uint64_t>(n);
  }
  return done;
}

// Writes bytes [from, size) of the source from read-only mappings of at most
// DATA_MAPPING_WINDOW bytes, one after the other. The mapped pages are only ever read by the
// kernel, inside write(): a page past the source's end then makes the write fail (EFAULT)
// instead of raising SIGBUS, and the source's size is looked at before and after every window,
// so that neither that failure nor the zeros at the end of a page cut short reach a finished
// entry.
data_result copy_through_mapping(int source_fd, int out_fd, std::uint64_t from, std::uint64_t size) {
  const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  std::uint64_t pos = from;
  while (pos < size) {
    const std::uint64_t map_start = pos & ~(page - 1);
    const std::uint64_t map_end = std::min<std::uint64_t>(map_start + DATA_MAPPING_WINDOW, size);
    const int before = source_reaches(source_fd, map_end);
    if (before < 0) return data_result::read_failed;
    if (before == 0) return data_result::source_shrank;

    const auto len = static_cast<std::size_t>(map_end - map_start);
    void* map = mmap(nullptr, len, PROT_READ, MAP_SHARED, source_fd, static_cast<off_t>(map_start));
    if (map == MAP_FAILED) return data_result::read_failed;
    // Faulted in one pass, so that the write copies without a fault per page. A page that
    // cannot be had is left for the write to report.
    madvise(map, len, MADV_POPULATE_READ);
    const unsigned char* next = static_cast<const unsigned char*>(map) + (pos - map_start);
    std::size_t left = static_cast<std::size_t>(map_end - pos);
    int write_errno = 0;
    while (left > 0) {
      const ssize_t n = write_data(out_fd, next, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        write_errno = n < 0 ? errno : EIO;
        break;
      }
      next += n;
      left -= static_cast<std::size_t>(n);
    }
    munmap(map, len);

    const int after = source_reaches(source_fd, map_end);
    if (after == 0) return data_result::source_shrank;
    if (write_errno == EFAULT) {  // our own mapping, unreadable: the source's pages failed to read
      errno = EIO;
      return data_result::read_failed;
    }
    if (write_errno != 0) {
      errno = write_errno;
      return data_result::write_failed;
    }
    if (after < 0) return data_result::read_failed;
    pos = map_end;
  }
  return data_result::copied;
}

// A stream without a descriptor (a memory stream): the data goes through a small buffer, read
// with pread, which ends where the source ends.
data_result copy_through_buffer(std::FILE* out, int source_fd, std::uint64_t size) {
  unsigned char buffer[64 * 1024];
  std::uint64_t pos = 0;
  while (pos < size) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, size - pos));
    const ssize_t n = pread(source_fd, buffer, want, static_cast<off_t>(pos));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return data_result::read_failed;
    if (n == 0) return data_result::source_shrank;
    std::fwrite(buffer, 1, static_cast<std::size_t>(n), out);
    pos += static_cast<std::uint64_t>(n);
  }
  return data_result::copied;
}

}  // namespace

data_result copy_entry_data(std::FILE* out, int source_fd, std::uint64_t size) {
  const int out_fd = fileno(out);
  if (out_fd < 0) return copy_through_buffer(out, source_fd, size);
  // The header is in the stream's buffer; it goes out before the data does.
  if (std::fflush(out) != 0) return data_result::write_failed;

  const std::uint64_t done = copy_in_kernel(source_fd, out_fd, size);
  const data_result result =
      done < size ? copy_through_mapping(source_fd, out_fd, done, size) : data_result::copied;
  // The data moved the descriptor's offset behind the stream's back; the padding and the
  // trailer go through the stream, so it has to know where it is (a pipe has no offset).
  const int saved_errno = errno;
  const off_t where = lseek(out_fd, 0, SEEK_CUR);
  if (where >= 0) fseeko(out, where, SEEK_SET);
  errno = saved_errno;
  return result;
}
