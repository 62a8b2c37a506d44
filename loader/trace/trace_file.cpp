#include "trace/trace_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "same_file.h"

namespace {

// The line a terminal's descriptor reaches. /dev/tty and /dev/console are nodes of their own
// that lead to another terminal's line, and a second node made with mknod leads to the same one.
bool LineOf(int fd, const struct stat& st, unsigned int* line) {
  if (!S_ISCHR(st.st_mode) || isatty(fd) == 0) return false;
  if (ioctl(fd, TIOCGDEV, line) != 0) *line = static_cast<unsigned int>(st.st_rdev);
  return true;
}

// The same file, or the same terminal line under another name.
bool Same(int fdA, const struct stat& a, int fdB, const struct stat& b) {
  if (same_file(a, b)) return true;
  unsigned int lineA = 0, lineB = 0;
  return LineOf(fdA, a, &lineA) && LineOf(fdB, b, &lineB) && lineA == lineB;
}

// What of the run's files the open trace is, or null. Truncated, the image would be lost and the
// trace sent as firmware; the port would carry the trace to the chip; standard output would be
// written at two offsets, one of them cut back to nothing.
const char* RunsOwnFile(int traceFd, const struct stat& trace, const RunFiles& run) {
  const struct {
    int fd;
    const char* name;
  } own[] = {{run.imageFd, "it is the image file"},
             {run.portFd, "it is the serial port"},
             {STDOUT_FILENO, "it is standard output"},
             {STDERR_FILENO, "it is standard error"}};
  // /dev/null and its kind take any writes from anyone: only a terminal among them is a line.
  const bool sink = S_ISCHR(trace.st_mode) && isatty(traceFd) == 0;
  for (const auto& file : own) {
    if (sink && (file.fd == STDOUT_FILENO || file.fd == STDERR_FILENO)) continue;
    struct stat used {};
    if (file.fd >= 0 && fstat(file.fd, &used) == 0 && Same(file.fd, used, traceFd, trace)) return file.name;
  }
  return nullptr;
}

}  // namespace

int fw_upload_OpenTraceFile(const char* path, const RunFiles& run, const char** refusal, int* err, bool* cut) {
  *refusal = nullptr;
  *err = 0;
  // Not truncated here: only the writer, once it runs, cuts the file back. Not blocking: a FIFO
  // that no one reads fails the open (ENXIO) instead of holding the run.
  const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  struct stat trace {};
  if (fstat(fd, &trace) != 0) {
    *err = errno;
  } else {
    *refusal = RunsOwnFile(fd, trace, run);
    *cut = S_ISREG(trace.st_mode);
  }
  if (*refusal == nullptr && *err == 0) return fd;
  close(fd);
  return -1;
}
