// Where a regular-file output really is: its path split, and followed through symbolic links to
// the file that gets replaced.
#pragma once

#include <string>

// The directory part ("." for a bare name, "/" for a name in the root) and the last name.
void split_path(const std::string& path, std::string* dir, std::string* base);

// Follows `path` through symbolic links, one at a time and each relative one from its own
// directory, to the file it finally names (which need not exist yet), with the directory made
// absolute. A way that leads through /proc (/dev/stdout, /dev/fd/N) names a descriptor that is
// already open, whatever it leads to: *in_place is set then. Fails as open() would (errno), or
// with EXDEV where the absolute directory is not the one the path reaches.
bool resolve_target(const char* path, std::string* target, bool* in_place);
