// Where rampack's archive goes. rampack writes, replaces or creates only what a plain open of the
// output by the same user would reach: every decision is taken on descriptors the kernel opened
// (the output's directory, the output itself with the kernel's own checks for links and for
// files in sticky directories), never on a path looked up twice.
//
// All or nothing for a regular file: the archive is written to a new file in the output's
// directory, synced, and only then takes the output's name (rename); on any failure it is
// removed and an earlier output stays as it was. A pipe, a FIFO, a device or /dev/stdout is
// written in place; so is an existing output that may be written but not replaced (no new file
// may be made beside it, the new one may not take its name, or it would hand the output's group
// access to another group).
#pragma once

#include <cstdio>
#include <string>
#include <sys/stat.h>

struct output_file {
  std::FILE* stream = nullptr;  // where the archive is written
  std::string name;             // as the user gave it, for the messages
  int out_fd = -1;              // the existing output, open for writing: written in place, or
                                // the fallback where the new file may not take its name
  bool out_regular = false;     // out_fd is a regular file: cut to the archive's length at the end
  int dir_fd = -1;              // the directory of the entry that the new file replaces or creates
  std::string entry;            // that entry's name
  std::string dir_text;         // that directory as a path, for messages
  bool replacing = false;       // the entry exists (otherwise it is created, never over anything)
  mode_t mode = 0;              // the replaced output's permission bits, the new file's at the end
  std::string temp;             // the new file's name in dir_fd while it exists
  int temp_fd = -1;
};

// Opens `path` for the archive: the new file beside a regular (or not yet existing) output,
// which takes an existing output's attributes (output_attrs.h) and is otherwise created as a
// plain open would create the output, or the output itself. A symbolic link is followed where
// the kernel follows it for this user, to the file it names, which is what gets replaced; a link
// that leads to nothing is refused. An output that is the regular file whose status is `source`
// (when given) is refused. On failure prints one line on standard error and returns false.
bool output_open(output_file* out, const char* path, const struct stat* source);

// Flushes, syncs and closes the new file and renames it over the output (or copies it into the
// output where the rename is refused as for a file that may be written but not replaced), then
// syncs the directory, so that the new name survives a crash too; an output written in place is
// cut to the archive's length and closed. On failure (a write, the flush, the sync, the close,
// the rename, the copy) removes the new file, prints one line on standard error and returns
// false; a failed sync of the directory is reported too, with the archive in place.
bool output_commit(output_file* out);

// Closes everything and removes the new file; an output written in place keeps what it has
// received. Prints nothing.
void output_discard(output_file* out);
