// Where rampack's archive goes. All or nothing for a regular file: the archive is written to a
// new file in the output's directory, which replaces the output (rename) only once everything
// has been written and flushed, and is removed on any failure, so that an earlier output stays
// as it was. A pipe, a FIFO, a character device or /dev/stdout is written in place; so is an
// existing output that may be written but not replaced (no new file can be made beside it, or
// the new one may not be renamed over it), as a plain open would write it.
#pragma once

#include <cstdio>
#include <string>

struct output_file {
  std::FILE* stream = nullptr;
  std::string name;    // as the user gave it, for the messages
  std::string target;  // the regular file that the archive replaces; empty: written in place
  std::string temp;    // the new file beside the target, while it exists
};

// Opens `path` for the archive: the temporary file beside a regular (or not yet existing)
// output, which keeps an existing output's permission bits and access control list (and its
// owner where it may) and is otherwise created as a plain open would create the output, or the
// path itself otherwise. A symbolic link is followed to the file it names, which is what gets
// replaced. On failure prints one line on standard error and returns false.
bool output_open(output_file* out, const char* path);

// Flushes and closes the stream and, for a regular file, renames the temporary file over the
// target, or copies it into the target where the rename is refused. On failure (a write, the
// flush, the close, the rename and the copy) removes the temporary file, prints one line on
// standard error and returns false.
bool output_commit(output_file* out);

// Closes the stream and removes the temporary file; an output written in place keeps what it
// has received. Prints nothing.
void output_discard(output_file* out);
