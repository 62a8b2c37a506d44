#include "output_path.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool is_under_proc(const std::string& dir) { return dir == "/proc" || dir.rfind("/proc/", 0) == 0; }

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

bool resolve_target(const char* path, std::string* target, bool* in_place) {
  std::string current = path;
  for (int links = 0;; ++links) {
    if (links > 40) {
      errno = ELOOP;
      return false;
    }
    std::string dir, base;
    split_path(current, &dir, &base);
    if (base.empty()) {
      errno = EISDIR;
      return false;
    }
    char* real = realpath(dir.c_str(), nullptr);
    if (real == nullptr) return false;
    const std::string real_dir = real;
    std::free(real);
    // realpath follows /proc's links (another process's root or working directory, a
    // descriptor) by their text, which need not lead where the kernel goes (another mount
    // namespace, a chroot): the path is then left to a plain open, which goes there.
    struct stat reached {}, named {};
    if (stat(dir.c_str(), &reached) != 0 || stat(real_dir.c_str(), &named) != 0 ||
        reached.st_dev != named.st_dev || reached.st_ino != named.st_ino) {
      errno = EXDEV;
      return false;
    }
    if (is_under_proc(real_dir)) {
      *in_place = true;
      return true;
    }
    current = (real_dir == "/" ? "" : real_dir) + "/" + base;
    struct stat st {};
    if (lstat(current.c_str(), &st) != 0) {
      if (errno != ENOENT) return false;
      *target = current;  // created by the rename
      return true;
    }
    if (!S_ISLNK(st.st_mode)) {
      *target = current;
      return true;
    }
    std::string link(PATH_MAX, '\0');
    const ssize_t n = readlink(current.c_str(), link.data(), link.size());
    if (n < 0) return false;
    if (static_cast<std::size_t>(n) >= link.size()) {
      errno = ENAMETOOLONG;
      return false;
    }
    link.resize(static_cast<std::size_t>(n));
    current = link[0] == '/' ? link : real_dir + "/" + link;
  }
}
