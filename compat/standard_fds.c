// A program started with standard input, output or error closed would open its own files (the
// image, the serial port, the archive) under those numbers, and its messages would then be
// written into them: onto the chip's line, or into an archive. Each closed one is opened on
// /dev/null before main, as the shell would have left it open.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

__attribute__((constructor)) static void reserve_standard_descriptors(void) {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is this one: those below it are open by now.
    const int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) close(opened);
  }
}
