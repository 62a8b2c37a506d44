/*
 * Prepares a bare initramfs for an init process: it mounts the kernel's file systems and devpts,
 * loads kernel modules in the order given, polls for device nodes, reads the uptime and powers the
 * board off. Each function stands alone. MountKernelFileSystems returns its failures as text
 * because it runs before the console can be used, while LoadModules reports each module through
 * Say.
 */
#include "system.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "console.h"

namespace boardinit {

std::string MountKernelFileSystems() {
  struct Mount {
    const char* type;
    const char* dir;
  };
  // An existing directory (EEXIST) or an already mounted file system (EBUSY) counts as success, so
  // a second run adds no failures for them.
  static const Mount kMounts[] = {{"devtmpfs", "/dev"}, {"proc", "/proc"}, {"sysfs", "/sys"}};
  std::string failures;
  for (const Mount& m : kMounts) {
    if (mkdir(m.dir, 0755) != 0 && errno != EEXIST) {
      // A failed mkdir skips that entry's mount, and the loop goes on with the next entry; each
      // failure appends a "what: reason; " piece.
      failures += std::string("mkdir ") + m.dir + ": " + std::strerror(errno) + "; ";
    } else if (mount(m.type, m.dir, m.type, 0, nullptr) != 0 && errno != EBUSY) {
      failures += std::string("mount ") + m.type + ": " + std::strerror(errno) + "; ";
    }
  }
  // The loader's standard output goes to a pseudo-terminal, as it would on a serial console.
  if (mkdir("/dev/pts", 0755) != 0 && errno != EEXIST) {
    failures += std::string("mkdir /dev/pts: ") + std::strerror(errno) + "; ";
  } else if (mount("devpts", "/dev/pts", "devpts", 0, "ptmxmode=0666") != 0 && errno != EBUSY) {
    failures += std::string("mount devpts: ") + std::strerror(errno) + "; ";
  }
  return failures;
}

bool LoadModules(const std::string& dir, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name + ".ko";
    const std::uint64_t start = NowMs();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      Say("module %s: cannot open %s: %s", name.c_str(), path.c_str(), std::strerror(errno));
      return false;
    }
    // The package ships no modules.dep: the order given is the dependency order.
    const long loaded = syscall(SYS_finit_module, fd, "", 0);
    const int error = errno;
    close(fd);
    // EEXIST means the module is already in the kernel, and that counts as loaded.
    if (loaded != 0 && error != EEXIST) {
      Say("module %s: finit_module failed: %s", name.c_str(), std::strerror(error));
      return false;
    }
    Say("module %s loaded (%llu ms)", name.c_str(), static_cast<unsigned long long>(NowMs() - start));
  }
  return true;
}

bool WaitForPath(const std::string& path, int limitMs) {
  // Polls about every 20 ms. With limitMs 0, a path that is not there fails after a single stat.
  const std::uint64_t end = NowMs() + static_cast<std::uint64_t>(limitMs);
  struct stat info{};
  while (stat(path.c_str(), &info) != 0) {
    if (NowMs() >= end) return false;
    usleep(20000);
  }
  return true;
}

double UptimeSeconds() {
  FILE* file = std::fopen("/proc/uptime", "re");
  if (file == nullptr) return -1;
  double seconds = -1;
  // The value stays -1 when the first field is not a number.
  if (std::fscanf(file, "%lf", &seconds) != 1) seconds = -1;
  std::fclose(file);
  return seconds;
}

void PowerOff() {
  // The sync comes first so that written data reaches storage before the power goes.
  sync();
  reboot(RB_POWER_OFF);
  // Only reached when the kernel refused; PID 1 must not exit.
  for (;;) pause();
}

}  // namespace boardinit
