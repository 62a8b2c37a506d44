#include "output_file.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

bool is_under_proc(const std::string& dir) { return dir == "/proc" || dir.rfind("/proc/", 0) == 0; }

// Follows `path` through symbolic links, one at a time and each relative one from its own
// directory, to the file it finally names (which need not exist yet), with the directory made
// absolute. A way that leads through /proc (/dev/stdout, /dev/fd/N) names a descriptor that is
// already open, whatever it leads to: *in_place is set then. Fails as open() would (errno).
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

// The new file beside `target`, with the permission bits the output will have.
bool open_temp(output_file* out, const std::string& target) {
  std::string dir, base;
  split_path(target, &dir, &base);
  std::string temp = (dir == "/" ? "" : dir) + "/." + base.substr(0, 200) + ".XXXXXX";
  int fd = -1;
  int err = ENAMETOOLONG;
  if (temp.size() < sizeof g_temp_path) {
    install_cleanup();
    const sigset_t set = ending_signals();
    sigset_t old;
    sigprocmask(SIG_BLOCK, &set, &old);
    fd = mkostemp(temp.data(), O_CLOEXEC);
    err = errno;
    if (fd >= 0) {
      std::memcpy(g_temp_path, temp.c_str(), temp.size() + 1);
      g_temp_live = 1;
      out->temp = temp;
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
  }
  if (fd < 0) {
    std::fprintf(stderr, "rampack: cannot create a new file in %s for %s: %s\n", dir.c_str(),
                 out->name.c_str(), std::strerror(err));
    return false;
  }

  // An existing output's permission bits, and its owner and group where that is allowed;
  // otherwise what a new file gets (0666 less the umask).
  mode_t mode = 0;
  struct stat old_st {};
  if (stat(target.c_str(), &old_st) == 0 && S_ISREG(old_st.st_mode)) {
    if (fchown(fd, old_st.st_uid, old_st.st_gid) != 0) {
      // not allowed (another owner, a group we are not in): the new file stays ours
    }
    mode = old_st.st_mode & 07777;
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  if (fchmod(fd, mode) == 0) out->stream = fdopen(fd, "w");
  if (out->stream == nullptr) {
    err = errno;
    close(fd);
    remove_temp(out);
    std::fprintf(stderr, "rampack: cannot create a new file in %s for %s: %s\n", dir.c_str(),
                 out->name.c_str(), std::strerror(err));
    return false;
  }
  out->target = target;
  return true;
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
  if (!in_place && !resolve_target(path, &target, &in_place)) return fail_open(path);
  if (!in_place) {
    // An existing output that may not be written is refused, as opening it would be; the rename
    // would replace it all the same.
    if (faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0 && errno != ENOENT) return fail_open(path);
    return open_temp(out, target);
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
  if (!renamed) {
    remove_temp(out);
    std::fprintf(stderr, "rampack: cannot replace %s: %s\n", out->name.c_str(),
                 std::strerror(rename_errno));
    return false;
  }
  return true;
}

void output_discard(output_file* out) {
  if (out->stream != nullptr) std::fclose(out->stream);
  out->stream = nullptr;
  remove_temp(out);
}
