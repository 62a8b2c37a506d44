// tarnstep_swap: tarnstep with open() replaced, so that a path flips to a symbolic link at the
// very moment tarnstep opens it: whatever it looked at before saw another file. TARNSTEP_SWAP_PATH
// names the path, TARNSTEP_SWAP_TO the link's target; the flip happens once, at the path's first
// open, or at its Nth with TARNSTEP_SWAP_AT=N (2: the baud-rate switch's reopening of the port).
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

namespace {

bool swapped = false;
int opens = 0;

void SwapIfNamed(const char* path) {
  const char* const named = getenv("TARNSTEP_SWAP_PATH");
  const char* const target = getenv("TARNSTEP_SWAP_TO");
  if (swapped || named == nullptr || target == nullptr || strcmp(path, named) != 0) return;
  const char* const at = getenv("TARNSTEP_SWAP_AT");
  if (++opens < (at != nullptr ? atoi(at) : 1)) return;
  swapped = true;
  const std::string link = std::string(named) + ".swap";
  unlink(link.c_str());
  if (symlink(target, link.c_str()) != 0 || rename(link.c_str(), named) != 0) {
    fprintf(stderr, "tarnstep_swap: cannot swap %s\n", named);
    _exit(99);
  }
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  SwapIfNamed(path);
  return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}
