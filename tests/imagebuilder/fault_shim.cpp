// Makes one of rampack's output calls (output_calls.h) fail with a chosen errno, as a full disk,
// a quota, a failing device or a network file system that reports lost data at close would. In
// rampack_fault, a build of rampack for the tests, RAMPACK_FAULT="CALL ERRNO[,CALL ERRNO...]"
// installs it, for one call or several, each with its own errno:
//   create  the new file beside the output is not made
//   acl     the access control list is not set on it (other attributes are)
//   sync    its sync fails
//   close   the last close of the file that holds the archive fails (the file is closed all the same)
//   dirsync the sync of the directory after the rename fails (the new file's own sync does not)
//   noreplace  the rename that never replaces is unknown to the file system (EINVAL, ENOSYS)
//   refuse  the rename over an existing output is refused, after another process has put a file
//           holding "swapped" under the new file's name
//   appear  (ERRNO unused) just before the sync, another process makes the file RAMPACK_APPEAR
//           names, holding "appeared"
//   hold    (ERRNO unused) the new file's sync waits until a signal ends the run
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "output_calls.h"

namespace {

int g_create_errno, g_acl_errno, g_sync_errno, g_dirsync_errno, g_noreplace_errno, g_refuse_errno, g_close_errno;

int FailingCreate(int, const char*, int, mode_t) {
  errno = g_create_errno;
  return -1;
}

int FailingAccessList(int fd, const char* name, const void* value, std::size_t size, int flags) {
  if (std::strcmp(name, "system.posix_acl_access") != 0) return fsetxattr(fd, name, value, size, flags);
  errno = g_acl_errno;
  return -1;
}

int FailingSync(int) {
  errno = g_sync_errno;
  return -1;
}

int AppearingSync(int fd) {
  const char* path = std::getenv("RAMPACK_APPEAR");
  const int made = path == nullptr ? -1 : open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (made < 0 || write(made, "appeared", 8) != 8 || close(made) != 0) {
    std::fprintf(stderr, "fault_shim: cannot make RAMPACK_APPEAR\n");
    std::exit(125);
  }
  return fsync(fd);
}

bool IsDirectory(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

int FailingDirectorySync(int fd) {
  if (!IsDirectory(fd)) return fsync(fd);
  errno = g_dirsync_errno;
  return -1;
}

int HeldSync(int fd) {
  if (!IsDirectory(fd)) {
    for (;;) pause();
  }
  return fsync(fd);
}

int FailingRename(int dir_fd, const char* from, const char* to, unsigned flags) {
  if (flags == RENAME_NOREPLACE && g_noreplace_errno != 0) {
    errno = g_noreplace_errno;
    return -1;
  }
  if (flags == 0 && g_refuse_errno != 0) {
    const int made = openat(dir_fd, ".swapped", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (made < 0 || write(made, "swapped", 7) != 7 || close(made) != 0 || renameat(dir_fd, ".swapped", dir_fd, from) != 0) {
      std::fprintf(stderr, "fault_shim: cannot swap the new file\n");
      std::exit(125);
    }
    errno = g_refuse_errno;
    return -1;
  }
  return renameat2(dir_fd, from, dir_fd, to, flags);
}

int FailingClose(int fd) {
  close(fd);
  errno = g_close_errno;
  return -1;
}

struct InstallFromEnvironment {
  InstallFromEnvironment() {
    const char* fault = std::getenv("RAMPACK_FAULT");
    if (fault == nullptr) return;
    for (const char* at = fault; *at != '\0';) {
      char call[16] = {};
      int err = 0, used = 0;
      if (std::sscanf(at, "%15[a-z] %d%n", call, &err, &used) != 2) {
        std::fprintf(stderr, "fault_shim: bad RAMPACK_FAULT: %s\n", fault);
        std::exit(125);
      }
      Install(call, err);
      at += used;
      if (*at == ',') ++at;
    }
  }

  static void Install(const std::string& call, int err) {
    if (call == "create") {
      output_calls.create = FailingCreate;
      g_create_errno = err;
    } else if (call == "acl") {
      output_calls.set_attr = FailingAccessList;
      g_acl_errno = err;
    } else if (call == "sync") {
      output_calls.sync = FailingSync;
      g_sync_errno = err;
    } else if (call == "dirsync") {
      output_calls.sync = FailingDirectorySync;
      g_dirsync_errno = err;
    } else if (call == "noreplace") {
      output_calls.rename = FailingRename;
      g_noreplace_errno = err;
    } else if (call == "refuse") {
      output_calls.rename = FailingRename;
      g_refuse_errno = err;
    } else if (call == "hold") {
      output_calls.sync = HeldSync;
    } else if (call == "appear") {
      output_calls.sync = AppearingSync;
    } else if (call == "close") {
      output_calls.close = FailingClose;
      g_close_errno = err;
    } else {
      std::fprintf(stderr, "fault_shim: unknown call: %s\n", call.c_str());
      std::exit(125);
    }
  }
} g_install_from_environment;

}  // namespace
