// One entry of a newc ("070701") cpio archive.
#pragma once

#include <cstdint>
#include <cstdio>

// Inode numbers handed out to the entries of one run, starting at 721.
extern std::uint32_t next_ino;

// The largest data size the 8-hex-digit filesize field can state.
constexpr std::uint64_t NEWC_MAX_FILE_SIZE = 0xFFFFFFFFu;

enum class newc_result {
  written,        // the whole entry went to the stream (its own write errors are left on it)
  too_large,      // nothing written: the source is larger than NEWC_MAX_FILE_SIZE
  source_shrank,  // the source ended before the size in the header: it changed while it was read
  read_failed,    // the source's data could not be read (errno says why)
  write_failed,   // writing the data to the stream's descriptor failed (errno says why)
};

// Writes the 110-byte header, the name with its NUL and padding to a multiple of 4, then the
// contents of `source_path` padded to a multiple of 4: copied by the kernel where it can copy
// between the source and the stream's descriptor, otherwise through read-only mappings of the
// source, a bounded window at a time. The size in the header is the source's size when it is
// opened; a source that grows after that gives its first bytes, one that shrinks is reported.
// A null, missing, unreadable, empty or unmappable source, or one that is not a regular file,
// gives an entry without data. On source_shrank, read_failed and write_failed the entry on the
// stream is incomplete.
newc_result write_newc_entry(std::FILE* out, const char* source_path, std::uint32_t ino,
                             std::uint32_t mode, const char* name);

// The same entry from a source already open as `source_fd` (-1: none), which stays open: what
// the entry holds is decided on that descriptor alone.
newc_result write_newc_entry_from(std::FILE* out, int source_fd, std::uint32_t ino, std::uint32_t mode,
                                  const char* name);

// Opens a source for reading: at once for a FIFO, never waiting for a writer; a regular file that
// another process holds a write lease on is waited for, as a plain open waits. The descriptor, or
// -1 with errno.
int open_newc_source(const char* path);
