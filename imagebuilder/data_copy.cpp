#include "data_copy.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

range_copier copy_range = ::copy_file_range;
data_reader read_data = ::pread;

namespace {

// Copies as much of the source as the kernel takes to the output's descriptor, at its offset,
// and returns how many bytes that was. Anything it refuses (another file system, a pipe or a
// device as the output, no support at all), a copy that stops early and a failure are left to
// the buffer: its reads end where the source ends, and a real write error shows again there.
// The kernel never copies past the source's end.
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

// All of `n` bytes to the output's descriptor; false with errno.
bool write_all(int out_fd, const unsigned char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = write(out_fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      return false;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Bytes [from, size) of the source through a buffer, read with pread, which ends where the
// source ends: a source cut short is seen at its new end, never read past it. To the output's
// descriptor, or, for a stream without one (a memory stream), to the stream.
data_result copy_through_buffer(std::FILE* out, int out_fd, int source_fd, std::uint64_t from,
                                std::uint64_t size) {
  static unsigned char buffer[DATA_BUFFER_SIZE];
  std::uint64_t pos = from;
  while (pos < size) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, size - pos));
    const ssize_t n = read_data(source_fd, buffer, want, static_cast<off_t>(pos));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return data_result::read_failed;
    if (n == 0) return data_result::source_shrank;
    if (out_fd < 0) {
      std::fwrite(buffer, 1, static_cast<std::size_t>(n), out);
    } else if (!write_all(out_fd, buffer, static_cast<std::size_t>(n))) {
      return data_result::write_failed;
    }
    pos += static_cast<std::uint64_t>(n);
  }
  return data_result::copied;
}

}  // namespace

data_result copy_entry_data(std::FILE* out, int source_fd, std::uint64_t size) {
  const int out_fd = fileno(out);
  if (out_fd < 0) return copy_through_buffer(out, out_fd, source_fd, 0, size);
  // The header is in the stream's buffer; it goes out before the data does.
  if (std::fflush(out) != 0) return data_result::write_failed;

  const std::uint64_t done = copy_in_kernel(source_fd, out_fd, size);
  const data_result result =
      done < size ? copy_through_buffer(out, out_fd, source_fd, done, size) : data_result::copied;
  // The data moved the descriptor's offset behind the stream's back; the padding and the
  // trailer go through the stream, so it has to know where it is (a pipe has no offset).
  const int saved_errno = errno;
  const off_t where = lseek(out_fd, 0, SEEK_CUR);
  if (where >= 0) fseeko(out, where, SEEK_SET);
  errno = saved_errno;
  return result;
}
