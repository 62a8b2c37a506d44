#include "output_path.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// openat with the kernel's own limits on the way (openat2); -1 with errno, ENOSYS before Linux 5.6.
int open_resolved(int dir_fd, const char* path, int flags, std::uint64_t resolve) {
  open_how how {};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = resolve;
  return static_cast<int>(syscall(SYS_openat2, dir_fd, path, &how, sizeof how));
}

}  // namespace

void split_path(const std::string& path, std::string* dir, std::string* base) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    *dir = std::string(1, '.');
    *base = path;
  } else {
    *dir = path.substr(0, slash == 0 ? 1 : slash);  // "/" itself for a name in the root
    *base = path.substr(slash + 1);
  }
}

bool place_behind_link(int dir_fd, const char* name, int fd, const struct stat& st, output_place* place) {
  // A link of /proc's names a descriptor that is already open (/dev/stdout) or another process's
  // view: its holder keeps writing to the file it has, so that file is written, never replaced.
  const int plain = open_resolved(dir_fd, name, O_PATH | O_CLOEXEC, RESOLVE_NO_MAGICLINKS);
  if (plain < 0) return false;  // ELOOP: through /proc; ENOSYS: the kernel cannot tell
  struct stat plain_st {};
  const bool same = fstat(plain, &plain_st) == 0 && same_file(plain_st, st);
  close(plain);
  if (!same) return false;

  char proc_link[32];
  std::snprintf(proc_link, sizeof proc_link, "/proc/self/fd/%d", fd);
  std::string path(PATH_MAX, '\0');
  const ssize_t n = readlink(proc_link, path.data(), path.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= path.size() || path[0] != '/') return false;
  path.resize(static_cast<std::size_t>(n));
  split_path(path, &place->dir_text, &place->name);
  // The path is the kernel's, without links: a link put on the way since then is not followed.
  place->dir_fd = open_resolved(AT_FDCWD, place->dir_text.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC,
                                RESOLVE_NO_SYMLINKS);
  struct stat entry {};
  if (place->dir_fd >= 0 && fstatat(place->dir_fd, place->name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
      same_file(entry, st)) {
    return true;
  }
  release_place(place);
  return false;
}

void release_place(output_place* place) {
  if (place->dir_fd >= 0) close(place->dir_fd);
  place->dir_fd = -1;
}
