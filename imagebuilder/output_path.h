// Where an output's directory entry is, found through descriptors: the directory that holds it,
// after the symbolic links that the output's name leads through, and its name there. Links are
// followed only where the kernel itself follows them for this user (fs.protected_symlinks and
// the like decide), and each relative link from its own directory.
#pragma once

#include <string>
#include <sys/stat.h>

// The directory part ("." for a bare name, "/" for a name in the root) and the last name.
void split_path(const std::string& path, std::string* dir, std::string* base);

struct output_place {
  int dir_fd = -1;           // the directory holding the entry (O_PATH), owned
  std::string name;          // the entry's name in it
  std::string dir_text;      // that directory as the path and the links name it, for messages
  bool exists = false;       // there is a file at the entry; `st` is its status
  struct stat st {};
  bool through_link = false;  // the name given is a symbolic link that was followed
  bool in_place = false;      // the way leads through /proc (a descriptor already open, another
                              // process's view): only an open of the name itself goes there
};

enum class place_result {
  found,
  failed,   // errno says why, as an open of the name would
  changed,  // a name on the way was replaced while it was looked at: look again
};

// The place of `name` in the directory `dir_fd` (whose path is `dir_text`). `place` must be
// released with release_place whatever the result.
place_result find_output_place(int dir_fd, const std::string& dir_text, const std::string& name,
                               output_place* place);

void release_place(output_place* place);
