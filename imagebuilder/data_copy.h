// Copying an entry's data into the archive: inside the kernel where it can, through a small
// buffer where it cannot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/types.h>

// The kernel's file-to-file copy (copy_file_range's shape). Tests put a copier here that refuses
// or stops short, to reach the buffer's path on an output where the kernel would copy.
using range_copier = ssize_t (*)(int fd_in, off64_t* off_in, int fd_out, off64_t* off_out,
                                 std::size_t len, unsigned flags);
extern range_copier copy_range;

// The pread(2) that fills the buffer from the source (pread's shape). Tests put a reader here
// that cuts the source short between or inside the buffer's reads.
using data_reader = ssize_t (*)(int fd, void* buf, std::size_t count, off_t offset);
extern data_reader read_data;

// The most of the source that is read at a time where the kernel does not copy: what the copy
// adds to the resident memory, whatever the source's size.
constexpr std::size_t DATA_BUFFER_SIZE = 128u << 10;

enum class data_result {
  copied,         // all `size` bytes are on the output
  source_shrank,  // the source ended before `size` bytes: it changed while it was read
  read_failed,    // the source could not be read (errno says why)
  write_failed,   // writing to the output's descriptor failed (errno says why)
};

// Appends `size` bytes of the source, open as `source_fd`, to `out` and leaves the stream
// positioned after them. Never reads past the source's end: a source that has become shorter
// than `size` is reported, not padded. A source that has grown gives its first `size` bytes.
// Write errors of the stream itself (a memory stream, say) are left on the stream; on any result
// but `copied`, what the output holds of the data is incomplete.
data_result copy_entry_data(std::FILE* out, int source_fd, std::uint64_t size);
