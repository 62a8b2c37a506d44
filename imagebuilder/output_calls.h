// The system calls through which rampack makes, fills and finishes a regular-file output. Tests
// put calls here that fail as a full disk, a quota, a failing device or a network file system
// that reports lost data at close would (tests/imagebuilder/fault_shim.cpp).
#pragma once

#include <cstddef>
#include <sys/types.h>

struct output_calls_table {
  // The temporary file beside the output: openat with O_CREAT | O_EXCL.
  int (*create)(int dir_fd, const char* name, int flags, mode_t mode);
  // An extended attribute (the access list among them) onto the temporary file: fsetxattr.
  int (*set_attr)(int fd, const char* name, const void* value, std::size_t size, int flags);
  // The temporary file's data to the disk before it takes the output's name, and the directory
  // once it has: fsync.
  int (*sync)(int fd);
  // The temporary file to the output's name, in one directory: renameat2, with RENAME_NOREPLACE
  // for a new output.
  int (*rename)(int dir_fd, const char* from, const char* to, unsigned flags);
  // The last close of a file that holds the archive: close.
  int (*close)(int fd);
};

extern output_calls_table output_calls;
