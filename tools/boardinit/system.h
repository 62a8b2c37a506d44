// What an init must do for itself on a bare initramfs: mount the kernel's file systems, load
// modules, wait for device nodes, and power the board off at the end.
#pragma once

#include <string>
#include <vector>

namespace boardinit {

// Creates /dev, /proc and /sys and mounts devtmpfs, proc and sysfs there, and devpts on
// /dev/pts. Returns the failures
// as text (empty when all went well); the console is not open yet when this runs.
std::string MountKernelFileSystems();

// Loads each module from `dir`/NAME.ko with finit_module, in the given order, and reports each.
// False at the first one that fails (one already loaded counts as loaded).
bool LoadModules(const std::string& dir, const std::vector<std::string>& names);

// Waits until `path` exists or `limitMs` passes; true when it appeared.
bool WaitForPath(const std::string& path, int limitMs);

// Seconds since the kernel started, from /proc/uptime (-1 when unknown).
double UptimeSeconds();

// Flushes the file systems and powers the board off; does not return.
[[noreturn]] void PowerOff();

}  // namespace boardinit
