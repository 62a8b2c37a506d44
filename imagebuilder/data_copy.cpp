#include "data_copy.h"

#include <sys/mman.h>
#include <unistd.h>

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22  // Linux 5.14; older kernels refuse it and the pages fault in as read
#endif

range_copier copy_range = ::copy_file_range;

namespace {

// Copies as much of the source as the kernel takes to the stream's descriptor, at its current
// offset, and returns how many bytes that was. Anything it refuses (another file system, a
// pipe or device as the output, no support at all) or a copy that stops early is left to the
// mapping; a real write error then shows again there, on the stream, where the caller looks.
std::uint64_t copy_in_kernel(std::FILE* out, int source_fd, std::uint64_t size) {
  const int out_fd = fileno(out);
  // No descriptor (a memory stream), or the header could not be written: the stream's path.
  if (out_fd < 0 || std::fflush(out) != 0) return 0;
  std::uint64_t done = 0;
  while (done < size) {
    off64_t in_offset = static_cast<off64_t>(done);
    const ssize_t n = copy_range(source_fd, &in_offset, out_fd, nullptr, size - done, 0);
    if (n <= 0) break;
    done += static_cast<std::uint64_t>(n);
  }
  // The copy moved the descriptor's offset behind the stream's back; the padding and the
  // trailer go through the stream, so it has to know where it is.
  if (done > 0) fseeko(out, lseek(out_fd, 0, SEEK_CUR), SEEK_SET);
  return done;
}

}  // namespace

void copy_entry_data(std::FILE* out, int source_fd, const void* map, std::uint64_t size) {
  const std::uint64_t done = copy_in_kernel(out, source_fd, size);
  if (done == size) return;

  const auto* rest = static_cast<const unsigned char*>(map) + done;
  const std::uint64_t left = size - done;
  // Prefaulted in one pass, so that the single write below copies without a fault per page.
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(rest) & ~(page - 1);
  madvise(reinterpret_cast<void*>(start), reinterpret_cast<std::uintptr_t>(rest) + left - start,
          MADV_POPULATE_READ);
  std::fwrite(rest, 1, left, out);
}
