#include "output_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "output_attrs.h"
#include "output_calls.h"
#include "output_path.h"
#include "output_temp.h"

namespace {

int open_at(int dir_fd, const char* name, int flags, mode_t mode) { return openat(dir_fd, name, flags, mode); }

int rename_at(int dir_fd, const char* from, const char* to, unsigned flags) {
  return renameat2(dir_fd, from, dir_fd, to, flags);
}

}  // namespace

output_calls_table output_calls = {open_at, ::fsetxattr, ::fsync, rename_at, ::close};

namespace {

// The new file is synced before it takes the output's name, and the directory after, so that a
// crash leaves the old archive or the new one under that name, never an empty or partial file,
// on any file system. Built without the syncs only to measure what they cost (bench/rampack.sh).
#ifdef RAMPACK_BENCH_NO_SYNC
constexpr bool kSync = false;
#else
constexpr bool kSync = true;
#endif

// How often the names on the way may change under rampack before it gives up.
constexpr int kAttempts = 16;

void close_fd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

void remove_temp(output_file* out) {
  close_fd(&out->temp_fd);
  temp_remove(out->dir_fd, &out->temp);
}

bool say(const char* what, const std::string& name, int err) {
  std::fprintf(stderr, "rampack: %s %s: %s\n", what, name.c_str(), std::strerror(err));
  return false;
}

bool fail_open(const output_file* out) { return say("cannot open", out->name, errno); }

bool fail_create(const output_file* out, int err) {
  std::fprintf(stderr, "rampack: cannot create a new file in %s for %s: %s\n", out->dir_text.c_str(),
               out->name.c_str(), std::strerror(err));
  return false;
}

// The archive's stream on a duplicate of `fd`, so that the file's own last close stays ours.
bool open_stream(output_file* out, int fd) {
  const int stream_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  out->stream = stream_fd < 0 ? nullptr : fdopen(stream_fd, "w");
  if (out->stream != nullptr) return true;
  const int err = errno;
  if (stream_fd >= 0) close(stream_fd);
  errno = err;
  return false;
}

// The output itself, `fd`, open for writing at its start: written where it is.
bool start_in_place(output_file* out, int fd) {
  struct stat st {};
  out->out_fd = fd;
  out->out_regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  return open_stream(out, fd) || fail_open(out);
}

// The new file beside the entry in `place`, which it takes over. 1: made; 0: failed, and said
// why; -1: refused as for an existing output that may be written but not replaced (the
// directory may not be written), nothing said.
int make_temp(output_file* out, output_place* place) {
  out->dir_fd = place->dir_fd;
  place->dir_fd = -1;
  out->entry = place->name;
  out->dir_text = place->dir_text;
  // For an existing output 0600, no one else's until it has the output's own attributes; for a
  // new one 0666, which gets what a plain open of the output would (less the umask, or as the
  // directory's default access list says).
  const int fd = temp_create(out->dir_fd, out->entry, out->replacing ? 0600 : 0666, &out->temp);
  const int err = errno;
  out->temp_fd = fd;
  if (fd >= 0) return 1;
  if (out->replacing && (err == EACCES || err == EPERM || err == EROFS)) return -1;
  fail_create(out, err);
  return 0;
}

// A name that does not exist yet, in `dir_fd`: the new file beside it takes it at the end.
bool start_new(output_file* out, int dir_fd, const std::string& dir, const std::string& base) {
  output_place place;
  place.dir_fd = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (place.dir_fd < 0) return fail_open(out);
  place.name = base;
  place.dir_text = dir;
  if (make_temp(out, &place) != 1) return false;
  return open_stream(out, out->temp_fd) || fail_open(out);
}

// An existing regular output, open for writing as `fd`, whose entry is in `place`: replaced by a
// new file that takes its attributes, or written in place where it may not be replaced.
bool start_replacing(output_file* out, output_place* place, int fd, const struct stat& st) {
  out->out_fd = fd;
  out->out_regular = true;
  out->replacing = true;
  out->mode = st.st_mode & 07777;
  const int made = make_temp(out, place);
  if (made == 0) return false;
  if (made < 0) return start_in_place(out, fd);
  const carry_result carried = carry_attributes(fd, st, out->temp_fd);
  if (carried == carry_result::in_place) {
    remove_temp(out);
    return start_in_place(out, fd);
  }
  if (carried == carry_result::failed || !open_stream(out, out->temp_fd)) {
    const int err = errno;
    remove_temp(out);
    return fail_create(out, err);
  }
  return true;
}

// The output `fd` is the source: refused, on what was opened, before anything is written.
bool is_source(const struct stat& out_st, const struct stat* source) {
  return source != nullptr && S_ISREG(source->st_mode) && same_file(out_st, *source);
}

bool refuse_source(const output_file* out) {
  std::fprintf(stderr, "rampack: refusing to write the archive over its own source: %s is tools/trialdeck\n",
               out->name.c_str());
  return false;
}

// The output `name` in `dir_fd`, opened for writing as the shell's open would (following a link
// where `follow`), with the kernel's checks for files in sticky directories (O_CREAT on an
// existing file), but not truncated: -1 with errno.
int open_for_writing(int dir_fd, const char* name, bool follow) {
  return openat(dir_fd, name, O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW), 0666);
}

// One look at the output `base` in `dir_fd`. 1: under way; 0: failed, said; -1: the name changed
// between the looks.
int open_once(output_file* out, int dir_fd, const std::string& dir, const std::string& base,
              const struct stat* source) {
  const char* const name = base.c_str();
  struct stat named {};
  if (fstatat(dir_fd, name, &named, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return start_new(out, dir_fd, dir, base) ? 1 : 0;
    fail_open(out);
    return 0;
  }
  const bool link = S_ISLNK(named.st_mode);
  struct stat reached = named;
  // The kernel follows the link, or refuses to (fs.protected_symlinks), as it does for the shell.
  if (link && fstatat(dir_fd, name, &reached, 0) != 0) {
    if (errno != ENOENT) {
      fail_open(out);
      return 0;
    }
    struct stat again {};
    if (fstatat(dir_fd, name, &again, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(again, named)) return -1;
    std::fprintf(stderr, "rampack: %s: not writing through a dangling link\n", out->name.c_str());
    return 0;
  }
  const int fd = open_for_writing(dir_fd, name, link);
  if (fd < 0 && errno == ELOOP && !link) return -1;  // a link now
  if (fd < 0) {
    fail_open(out);
    return 0;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !same_file(st, reached)) {
    close(fd);
    return -1;
  }
  out->out_fd = fd;  // closed with the rest on a failure from here on
  // On what was opened, which is then written: no swap of names can make it the source.
  if (is_source(st, source)) {
    refuse_source(out);
    return 0;
  }
  if (!S_ISREG(st.st_mode)) return start_in_place(out, fd) ? 1 : 0;
  output_place place;
  if (link && !place_behind_link(dir_fd, name, fd, st, &place)) return start_in_place(out, fd) ? 1 : 0;
  if (!link) {
    place.dir_fd = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    place.name = base;
    place.dir_text = dir;
  }
  const bool started = place.dir_fd >= 0 ? start_replacing(out, &place, fd, st) : fail_open(out);
  release_place(&place);
  return started ? 1 : 0;
}

// The new file's data, read from its descriptor, to the output where the new file may not take
// its name: written over the output from its start, then the output cut to the archive's length.
// 0, or the errno.
int copy_into_output(output_file* out) {
  int err = 0;
  char buffer[64 * 1024];
  off_t at = 0;
  while (err == 0) {
    const ssize_t n = pread(out->temp_fd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) err = errno;
      break;
    }
    for (ssize_t done = 0; done < n && err == 0;) {
      const ssize_t w = pwrite(out->out_fd, buffer + done, static_cast<std::size_t>(n - done), at);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) err = w < 0 ? errno : EIO;
      else done += w, at += w;
    }
  }
  if (err == 0 && ftruncate(out->out_fd, at) != 0) err = errno;
  return err;
}

// The output written in place: cut to the archive's length (the stream's descriptor shares the
// offset) and closed. 0, or the errno.
int finish_in_place(output_file* out) {
  int err = 0;
  if (out->out_regular) {
    const off_t end = lseek(out->out_fd, 0, SEEK_CUR);
    if (end < 0 || ftruncate(out->out_fd, end) != 0) err = errno;
  }
  if (output_calls.close(out->out_fd) != 0 && err == 0) err = errno;
  out->out_fd = -1;
  return err;
}

// The directory's entry for the new name, to the disk. A directory that may not be read cannot
// be synced by this user, and a file system that syncs no directories says so (EINVAL): both are
// left to the system's own write-back. 0, or the errno.
int sync_directory(const output_file* out) {
  if (!kSync) return 0;
  const int fd = openat(out->dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno == EACCES ? 0 : errno;
  const int err = output_calls.sync(fd) == 0 || errno == EINVAL ? 0 : errno;
  close(fd);
  return err;
}

void close_all(output_file* out) {
  close_fd(&out->out_fd);
  close_fd(&out->dir_fd);
}

}  // namespace

bool output_open(output_file* out, const char* path, const struct stat* source) {
  out->name = path;
  if (*path == '\0') {
    errno = ENOENT;
    return fail_open(out);
  }
  std::string dir, base;
  split_path(path, &dir, &base);
  int result = -1;
  if (base.empty() || base == "." || base == "..") {
    // A directory: the open says why not (a regular file is never reached by such a name).
    const int fd = open_for_writing(AT_FDCWD, path, true);
    if (fd < 0) return fail_open(out);
    result = start_in_place(out, fd) ? 1 : 0;
  } else {
    const int dir_fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return fail_open(out);
    for (int attempt = 0; attempt < kAttempts && result < 0; ++attempt) {
      result = open_once(out, dir_fd, dir, base, source);
    }
    close(dir_fd);
    if (result < 0) {
      errno = EAGAIN;  // someone keeps swapping the names
      return fail_open(out);
    }
  }
  if (result == 0) output_discard(out);
  return result == 1;
}

bool output_commit(output_file* out) {
  const bool write_failed = std::ferror(out->stream) != 0;
  const int write_errno = errno;
  const bool close_failed = std::fclose(out->stream) != 0;
  const int close_errno = errno;
  out->stream = nullptr;
  int err = write_failed ? write_errno : close_failed ? close_errno : 0;
  if (err == 0 && out->temp.empty()) err = finish_in_place(out);
  // Where the rename may be refused, the new file's data is copied from a descriptor kept open.
  int kept_fd = -1;
  if (err == 0 && !out->temp.empty()) {
    // The output's permission bits, once the archive is whole: a change of owner before, and a
    // write by a runner without CAP_FSETID, would clear its set-id bits.
    if (out->replacing && fchmod(out->temp_fd, out->mode) != 0) err = errno;
    if (err == 0 && kSync && output_calls.sync(out->temp_fd) != 0) err = errno;
    if (err == 0 && out->replacing) {
      kept_fd = fcntl(out->temp_fd, F_DUPFD_CLOEXEC, 0);
      if (kept_fd < 0) err = errno;
    }
    const int fd = out->temp_fd;
    out->temp_fd = -1;
    if (output_calls.close(fd) != 0 && err == 0) err = errno;
  }
  if (err != 0) {
    if (kept_fd >= 0) close(kept_fd);
    output_discard(out);
    return say("error writing", out->name, err);
  }
  if (out->temp.empty()) {
    close_all(out);
    return true;
  }

  // A new output never lands over a file that appeared meanwhile, which no check has seen.
  const bool renamed = temp_rename(out->dir_fd, &out->temp, out->entry, out->replacing);
  const int rename_errno = errno;
  if (renamed) {
    if (kept_fd >= 0) close(kept_fd);
    const bool whole = out->temp.empty();  // otherwise its first name stayed, and was named
    remove_temp(out);
    err = sync_directory(out);
    if (err != 0) {
      std::fprintf(stderr, "rampack: cannot sync the directory %s for %s: %s\n", out->dir_text.c_str(),
                   out->name.c_str(), std::strerror(err));
    }
    close_all(out);
    return whole && err == 0;
  }
  // Refused, not failed: the output may still be written where it is.
  const bool refused = out->replacing && (rename_errno == EPERM || rename_errno == EBUSY ||
                                          rename_errno == EXDEV || rename_errno == EACCES);
  if (!refused) {
    if (kept_fd >= 0) close(kept_fd);
    output_discard(out);
    return say("cannot replace", out->name, rename_errno);
  }
  out->temp_fd = kept_fd;
  err = copy_into_output(out);
  remove_temp(out);
  const int fd = out->out_fd;
  out->out_fd = -1;
  if (output_calls.close(fd) != 0 && err == 0) err = errno;
  close_all(out);
  return err == 0 || say("error writing", out->name, err);
}

void output_discard(output_file* out) {
  if (out->stream != nullptr) std::fclose(out->stream);
  out->stream = nullptr;
  remove_temp(out);
  close_all(out);
}
