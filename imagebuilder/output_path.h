// Where a regular output that the kernel opened lives, so that a new file beside it can take its
// name. rampack never follows a link's text itself: the kernel follows the output's name (with
// its own rules, fs.protected_symlinks among them), and says where the file it opened is.
#pragma once

#include <string>
#include <sys/stat.h>

#include "same_file.h"

// The directory part ("." for a bare name, "/" for a name in the root) and the last name.
void split_path(const std::string& path, std::string* dir, std::string* base);

struct output_place {
  int dir_fd = -1;       // the directory holding the entry (O_PATH), owned
  std::string name;      // the entry's name in it
  std::string dir_text;  // that directory as a path, for messages
};

// The entry behind the symbolic link `name` in `dir_fd`, through which the regular file `fd`
// (status `st`) was opened: the directory and name that the kernel reports for that file, where
// that entry still holds it. False where the file is to be written where it is: the way leads
// through /proc's links (a descriptor already open, another process's root), or the kernel cannot
// say where the file is (/proc not mounted, a kernel without openat2), or it is somewhere else by
// now.
bool place_behind_link(int dir_fd, const char* name, int fd, const struct stat& st, output_place* place);

void release_place(output_place* place);
