// Copying an entry's data into the archive: inside the kernel where it can, through the source's
// read-only mapping where it cannot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/types.h>

// The kernel's file-to-file copy (copy_file_range's shape). Tests put a copier here that refuses
// or stops short, to reach the mapping's path on an output where the kernel would copy.
using range_copier = ssize_t (*)(int fd_in, off64_t* off_in, int fd_out, off64_t* off_out,
                                 std::size_t len, unsigned flags);
extern range_copier copy_range;

// Appends the `size` bytes of the source, open as `source_fd` and mapped at `map`, to `out` and
// leaves the stream positioned after them. Write errors are left on the stream.
void copy_entry_data(std::FILE* out, int source_fd, const void* map, std::uint64_t size);
