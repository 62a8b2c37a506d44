#include "trace/trace_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool Same(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// What of the run's files the open trace is, or null. Truncated, the image would be lost and the
// trace sent as firmware; the port would carry the trace to the chip; standard output would be
// written at two offsets, one of them cut back to nothing.
const char* RunsOwnFile(const struct stat& trace, const RunFiles& run) {
  const struct {
    int fd;
    const char* name;
  } own[] = {{run.imageFd, "it is the image file"},
             {run.portFd, "it is the serial port"},
             {STDOUT_FILENO, "it is standard output"},
             {STDERR_FILENO, "it is standard error"}};
  for (const auto& file : own) {
    struct stat used {};
    if (file.fd >= 0 && fstat(file.fd, &used) == 0 && Same(used, trace)) return file.name;
  }
  // A port that did not open is still the device the chip listens on.
  struct stat port {};
  if (run.portFd < 0 && run.portName != nullptr && stat(run.portName, &port) == 0 && Same(port, trace)) {
    return "it is the serial port";
  }
  return nullptr;
}

}  // namespace

int fw_upload_OpenTraceFile(const char* path, const RunFiles& run, const char** refusal, int* err) {
  *refusal = nullptr;
  *err = 0;
  // Not truncated yet: that waits until the file is known not to be one of the run's own. Not
  // blocking: a FIFO that no one reads fails the open (ENXIO) instead of holding the run.
  const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  struct stat trace {};
  if (fstat(fd, &trace) != 0) {
    *err = errno;
  } else if ((*refusal = RunsOwnFile(trace, run)) == nullptr && S_ISREG(trace.st_mode) && ftruncate(fd, 0) != 0) {
    *err = errno;  // written over without being cut back, an older trace's end would remain
  }
  if (*refusal == nullptr && *err == 0) return fd;
  close(fd);
  return -1;
}
