// One entry of a newc ("070701") cpio archive.
#pragma once

#include <cstdint>
#include <cstdio>

// Inode numbers handed out to the entries of one run, starting at 721.
extern std::uint32_t next_ino;

// The largest data size the 8-hex-digit filesize field can state.
constexpr std::uint64_t NEWC_MAX_FILE_SIZE = 0xFFFFFFFFu;

// Writes the 110-byte header, the name with its NUL and padding to a multiple of 4, then the
// contents of `source_path` padded to a multiple of 4: copied by the kernel where it can copy
// between the source and the stream's descriptor, otherwise through a read-only mapping.
// A null, missing, unreadable, empty or unmappable source gives an entry without data.
// Returns false, having written nothing, when the source is too large for the header
// (NEWC_MAX_FILE_SIZE); write errors are left on the stream for the caller to see.
bool write_newc_entry(std::FILE* out, const char* source_path, std::uint32_t ino,
                      std::uint32_t mode, const char* name);
