// Whether two stat results are the one file: the same inode on the same device. Header only.
#pragma once

#include <sys/stat.h>

inline bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }
