// Makes one of rampack's output calls (output_calls.h) fail with a chosen errno, as a full disk,
// a quota, a failing device or a network file system that reports lost data at close would. In
// rampack_fault, a build of rampack for the tests, RAMPACK_FAULT="CALL ERRNO[,CALL ERRNO...]"
// installs it, for one call or several, each with its own errno:
//   create  the new file beside the output is not made
//   acl     the access control list is not set on it (other attributes are)
//   sync    its sync fails
//   close   the last close of the file that holds the archive fails (the file is closed all the same)
//   appear  (ERRNO unused) just before the sync, another process makes the file RAMPACK_APPEAR
//           names, holding "appeared"
//   hold    (ERRNO unused) the new file's sync waits until a signal ends the run
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/xattr.h>
#include <unistd.h>

#include "output_calls.h"

namespace {

int g_create_errno, g_acl_errno, g_sync_errno, g_close_errno;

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

int HeldSync(int) {
  for (;;) pause();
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
