#include "output_file.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "output_path.h"

namespace {

// The temporary file, for the handler of the signals that end the run: removed there too, so
// that an interrupted run leaves nothing behind either. The handler reads only these two.
char g_temp_path[PATH_MAX];
volatile std::sig_atomic_t g_temp_live = 0;
const int kEndingSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

void remove_temp_and_end(int sig) {
  if (g_temp_live != 0) unlink(g_temp_path);
  signal(sig, SIG_DFL);
  raise(sig);  // delivered, with the default action, when this handler returns
}

sigset_t ending_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kEndingSignals) sigaddset(&set, sig);
  return set;
}

void install_cleanup() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (int sig : kEndingSignals) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;  // nohup
    struct sigaction action {};
    action.sa_handler = remove_temp_and_end;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
  }
}

void remove_temp(output_file* out) {
  if (out->temp.empty()) return;
  const sigset_t set = ending_signals();
  sigset_t old;
  sigprocmask(SIG_BLOCK, &set, &old);
  unlink(out->temp.c_str());
  g_temp_live = 0;
  sigprocmask(SIG_SETMASK, &old, nullptr);
  out->temp.clear();
}

bool fail_open(const char* path) {
  std::fprintf(stderr, "rampack: cannot open %s: %s\n", path, std::strerror(errno));
  return false;
}

// Like mkostemp, but with `mode`: for a new output 0666, which gets what a plain open of the output
// would (less the umask, or as the directory's default access list says), and which mkostemp's
// 0600 loses; for an existing one 0600, no one else's until it has the output's own permissions.
int create_exclusive(std::string* temp, mode_t mode) {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const std::size_t x = temp->size() - 6;
  std::uint64_t state = static_cast<std::uint64_t>(getpid()) * 0x9E3779B97F4A7C15u;
  for (int tries = 0; tries < 1000; ++tries) {
    std::uint64_t bits = 0;
    if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
      timespec now {};
      clock_gettime(CLOCK_MONOTONIC, &now);  // no getrandom (an old kernel): varied enough
      state = (state ^ static_cast<std::uint64_t>(now.tv_nsec)) * 0x9E3779B97F4A7C15u + 1;
      bits = state;
    }
    for (std::size_t i = 0; i < 6; ++i, bits /= 62) (*temp)[x + i] = kChars[bits % 62];
    const int fd = open(temp->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// An existing output's access control list, or its having none, onto the new file `fd`: without
// the list the mode's group bits, which are the list's mask, would let the owning group do what
// only the named users and groups could; and the list that the new file may have taken from the
// directory's default would let in users the output did not. False when it could not be done.
bool copy_access_list(const std::string& target, int fd) {
  const char* const name = "system.posix_acl_access";
  const ssize_t size = getxattr(target.c_str(), name, nullptr, 0);
  if (size < 0 && errno == ENOTSUP) return true;  // none possible here
  if (size < 0 && errno == ENODATA) return fremovexattr(fd, name) == 0 || errno == ENODATA;
  if (size < 0) return false;
  std::string value(static_cast<std::size_t>(size), '\0');
  const ssize_t n = getxattr(target.c_str(), name, value.data(), value.size());
  return n >= 0 && fsetxattr(fd, name, value.data(), static_cast<std::size_t>(n), 0) == 0;
}

// The new file beside `target`, with the permission bits the output will have. 1: opened;
// 0: failed, and said why; -1: no new file can be made beside `target`, which exists, its name
// would be too long, or it could not take the target's access list: `target` is left to be
// written in place, nothing said.
int open_temp(output_file* out, const std::string& target) {
  std::string dir, base;
  split_path(target, &dir, &base);
  std::string temp = (dir == "/" ? "" : dir) + "/." + base.substr(0, 200) + ".XXXXXX";
  struct stat old_st {};
  const bool existing = stat(target.c_str(), &old_st) == 0 && S_ISREG(old_st.st_mode);
  int fd = -1;
  int err = ENAMETOOLONG;
  const bool fits = temp.size() < sizeof g_temp_path;  // the output's own name may still fit
  if (fits) {
    install_cleanup();
    const sigset_t set = ending_signals();
    sigset_t old;
    sigprocmask(SIG_BLOCK, &set, &old);
    fd = create_exclusive(&temp, existing ? 0600 : 0666);
    err = errno;
    if (fd >= 0) {
      std::memcpy(g_temp_path, temp.c_str(), temp.size() + 1);
      g_temp_live = 1;
      out->temp = temp;
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
  }
  if (fd < 0 && (existing || !fits)) return -1;
  if (fd < 0) {
    std::fprintf(stderr, "rampack: cannot create a new file in %s for %s: %s\n", dir.c_str(),
                 out->name.c_str(), std::strerror(err));
    return 0;
  }

  // An existing output's permission bits and access list, and its owner and group where that is
  // allowed; a new one keeps what it was created with.
  bool ready = true;
  if (existing) {
    if (fchown(fd, old_st.st_uid, old_st.st_gid) != 0) {
      // not allowed (another owner, a group we are not in): the new file stays ours
    }
    ready = fchmod(fd, old_st.st_mode & 07777) == 0;
    if (ready && !copy_access_list(target, fd)) {  // written in place, where the list stays
      close(fd);
      remove_temp(out);
      return -1;
    }
  }
  if (ready) out->stream = fdopen(fd, "w");
  if (out->stream == nullptr) {
    err = errno;
    close(fd);
    remove_temp(out);
    std::fprintf(stderr, "rampack: cannot create a new file in %s for %s: %s\n", dir.c_str(),
                 out->name.c_str(), std::strerror(err));
    return 0;
  }
  out->target = target;
  return 1;
}

// The finished archive, in the temporary file, written over the target in place: for a target
// that may be written but not replaced (a file mounted on its own, another user's file in a
// sticky directory), as a plain open would have written it. 0, or the errno of a failed write;
// -1 when the archive cannot be had or the target cannot be opened as a regular file (nothing
// has been written then).
int copy_into_target(const output_file* out) {
  const int from = open(out->temp.c_str(), O_RDONLY | O_CLOEXEC);
  if (from < 0) return -1;
  const int to = open(out->target.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (to < 0 || fstat(to, &st) != 0 || !S_ISREG(st.st_mode) || ftruncate(to, 0) != 0) {
    if (to >= 0) close(to);
    close(from);
    return -1;
  }
  int err = 0;
  char buffer[64 * 1024];
  while (err == 0) {
    const ssize_t n = read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) err = errno;
      break;
    }
    for (ssize_t done = 0; done < n && err == 0;) {
      const ssize_t w = write(to, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) err = w < 0 ? errno : EIO;
      else done += w;
    }
  }
  close(from);
  if (close(to) != 0 && err == 0) err = errno;
  return err;
}

}  // namespace

bool output_open(output_file* out, const char* path) {
  out->name = path;
  if (*path == '\0') {
    errno = ENOENT;
    return fail_open(path);
  }
  bool in_place = false;
  struct stat st {};
  if (stat(path, &st) == 0) {
    in_place = !S_ISREG(st.st_mode);
  } else if (errno != ENOENT) {
    return fail_open(path);
  }
  std::string target;
  // A path that cannot be followed from the root (a directory on the way to the working one
  // that may not be searched, a name too long as a whole), or whose directory is not the one its
  // absolute path names (another mount namespace through /proc), is left to a plain open.
  if (!in_place && !resolve_target(path, &target, &in_place)) in_place = true;
  if (!in_place) {
    // An existing output that may not be written is refused, as opening it would be; the rename
    // would replace it all the same.
    if (faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0 && errno != ENOENT) return fail_open(path);
    const int opened = open_temp(out, target);
    if (opened >= 0) return opened == 1;
  }

  out->stream = std::fopen(path, "we");
  return out->stream != nullptr || fail_open(path);
}

bool output_commit(output_file* out) {
  const bool write_failed = std::ferror(out->stream) != 0;
  const int write_errno = errno;
  const bool close_failed = std::fclose(out->stream) != 0;
  const int close_errno = errno;
  out->stream = nullptr;
  if (write_failed || close_failed) {
    remove_temp(out);
    std::fprintf(stderr, "rampack: error writing %s: %s\n", out->name.c_str(),
                 std::strerror(write_failed ? write_errno : close_errno));
    return false;
  }
  if (out->target.empty()) return true;

  const sigset_t set = ending_signals();
  sigset_t old;
  sigprocmask(SIG_BLOCK, &set, &old);
  const bool renamed = rename(out->temp.c_str(), out->target.c_str()) == 0;
  const int rename_errno = errno;
  if (renamed) {
    g_temp_live = 0;
    out->temp.clear();
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
  if (renamed) return true;
  // Refused, not failed: the target may still be written where it is.
  const bool refused = rename_errno == EBUSY || rename_errno == EPERM || rename_errno == EACCES;
  const int copy_err = refused ? copy_into_target(out) : -1;
  remove_temp(out);
  if (copy_err < 0) {
    std::fprintf(stderr, "rampack: cannot replace %s: %s\n", out->name.c_str(), std::strerror(rename_errno));
  } else if (copy_err > 0) {
    std::fprintf(stderr, "rampack: error writing %s: %s\n", out->name.c_str(), std::strerror(copy_err));
  }
  return copy_err == 0;
}

void output_discard(output_file* out) {
  if (out->stream != nullptr) std::fclose(out->stream);
  out->stream = nullptr;
  remove_temp(out);
}
