#include "output_path.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace {

constexpr int kMaxLinks = 40;  // the kernel's own limit

// /proc's links name a descriptor that is already open, or another process's root or working
// directory, by a text that need not lead where the kernel goes (another mount namespace, a
// pipe): only the kernel may follow them.
bool on_proc(int fd) {
  struct statfs fs {};
  return fstatfs(fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether the kernel lets this user follow `link`, read in the directory `dir_fd`, under
// fs.protected_symlinks: only where the link's owner is the follower or the directory's owner,
// or the directory is not both sticky and writable by all. Asked only where the kernel's own
// follow found nothing, which cannot tell a link to a missing file (followed) from a name that
// another user took away for that moment and then put back. A level that cannot be read counts
// as protected, Debian's default.
bool may_follow(int dir_fd, const struct stat& link) {
  struct stat dir {};
  if (link.st_uid == geteuid()) return true;
  if (fstat(dir_fd, &dir) != 0) return false;
  if ((dir.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH) || dir.st_uid == link.st_uid) return true;
  char level = '1';
  const int fd = open("/proc/sys/fs/protected_symlinks", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    if (read(fd, &level, 1) != 1) level = '1';
    close(fd);
  }
  return level == '0';
}

// The text of the link open as `fd` (O_PATH | O_NOFOLLOW); false with errno on failure.
bool read_link(int fd, std::string* text) {
  text->assign(PATH_MAX, '\0');
  const ssize_t n = readlinkat(fd, "", text->data(), text->size());
  if (n < 0) return false;
  if (static_cast<std::size_t>(n) >= text->size()) {
    errno = ENAMETOOLONG;
    return false;
  }
  text->resize(static_cast<std::size_t>(n));
  if (text->empty()) errno = ENOENT;
  return !text->empty();
}

// Steps from the link's directory in `place` to the directory its `text` names; false with
// errno as an open through the link would fail.
bool step_through(const std::string& text, output_place* place) {
  std::string dir, base;
  split_path(text, &dir, &base);
  const bool has_dir = text.find('/') != std::string::npos;
  const int next = has_dir ? openat(text[0] == '/' ? AT_FDCWD : place->dir_fd, dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)
                           : fcntl(place->dir_fd, F_DUPFD_CLOEXEC, 0);
  if (next < 0) return false;
  close(place->dir_fd);
  place->dir_fd = next;
  place->name = base;
  if (text[0] == '/') {
    place->dir_text = dir;
  } else if (has_dir) {
    place->dir_text = place->dir_text == "." ? dir : (place->dir_text == "/" ? "" : place->dir_text) + "/" + dir;
  }
  return true;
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

place_result find_output_place(int dir_fd, const std::string& dir_text, const std::string& name,
                               output_place* place) {
  place->dir_fd = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (place->dir_fd < 0) return place_result::failed;
  place->dir_text = dir_text;
  place->name = name;
  struct stat first {};  // the link named first, as it was read
  int kernel_fd = -1;    // where the kernel's own open through that link went
  auto give_up = [&](place_result result) {
    const int err = errno;
    if (kernel_fd >= 0) close(kernel_fd);
    errno = err;
    return result;
  };

  for (int links = 0;; ++links) {
    if (on_proc(place->dir_fd)) {
      place->in_place = true;
      return give_up(place_result::found);
    }
    const int fd = openat(place->dir_fd, place->name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno != ENOENT) return give_up(place_result::failed);
    if (fd < 0) break;  // created by the rename
    struct stat st {};
    if (fstat(fd, &st) != 0) {
      const int err = errno;
      close(fd);
      errno = err;
      return give_up(place_result::failed);
    }
    if (!S_ISLNK(st.st_mode)) {
      close(fd);
      place->exists = true;
      place->st = st;
      break;
    }
    if (links == 0) {
      // The kernel decides whether this user may follow the link (fs.protected_symlinks): a
      // refusal here is the shell's refusal.
      kernel_fd = openat(dir_fd, name.c_str(), O_PATH | O_CLOEXEC);
      if (kernel_fd < 0 && errno != ENOENT) {
        close(fd);
        return give_up(place_result::failed);
      }
      first = st;
      place->through_link = true;
    }
    // The kernel's follow found nothing: every link of the walk must be one it lets this user
    // follow, or a name put back after the kernel's look would lead the walk where it may not.
    if (kernel_fd < 0 && !may_follow(place->dir_fd, st)) {
      close(fd);
      errno = EACCES;
      return give_up(place_result::failed);
    }
    std::string text;
    const bool read = links < kMaxLinks && read_link(fd, &text);
    if (links >= kMaxLinks) errno = ELOOP;
    close(fd);
    if (!read) return give_up(place_result::failed);
    std::string dir, base;
    split_path(text, &dir, &base);
    if (base.empty() || base == "." || base == "..") {  // a directory: the open says why not
      place->in_place = true;
      return give_up(place_result::found);
    }
    if (!step_through(text, place)) return give_up(place_result::failed);
  }
  if (!place->through_link) return place_result::found;

  // The walk must have reached what the kernel reached (or found nothing, as it did), and the
  // name must still be the link that was read: otherwise a link was swapped on the way.
  struct stat reached {};
  bool agree = place->exists ? kernel_fd >= 0 && fstat(kernel_fd, &reached) == 0 && same_file(reached, place->st)
                             : kernel_fd < 0;
  const int again = openat(dir_fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  struct stat now {};
  agree = agree && again >= 0 && fstat(again, &now) == 0 && same_file(now, first);
  if (again >= 0) close(again);
  return give_up(agree ? place_result::found : place_result::changed);
}

void release_place(output_place* place) {
  if (place->dir_fd >= 0) close(place->dir_fd);
  place->dir_fd = -1;
}
