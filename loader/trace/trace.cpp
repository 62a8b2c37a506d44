#include "trace/trace.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

int traceFd = -1;

namespace {

constexpr std::size_t SHOWN_SENT = 16;
constexpr std::size_t LINE_CAPACITY = 8192;

// A pipe's or terminal's reader that takes nothing for this long is given up: the download
// must not wait on the trace, and a reader that keeps up never comes near it.
constexpr std::int64_t STALL_LIMIT_MS = 1000;
constexpr const char* STALLED_READER = "its reader took nothing for 1000 ms";

std::int64_t startNs = 0;
char line[LINE_CAPACITY];
const char* tracePath = "";  // for the line that says the trace was given up
bool onPipe = false;         // a FIFO: a reader that has gone answers a write with SIGPIPE

void SayGivenUp(const char* reason) {
  std::fflush(stdout);
  std::fprintf(stderr, "Trace file %s cannot be written: %s; the download runs without a trace\n", tracePath, reason);
}

void SayGivenUp(int err) { SayGivenUp(std::strerror(err)); }

// What the run itself uses that `path` names, or null. Truncated, the image file would be lost
// and the trace sent as firmware; the port would carry the trace to the chip.
const char* RunsOwnFile(const char* path, int argc, char** argv) {
  struct stat trace {};
  if (stat(path, &trace) != 0) return nullptr;
  const struct {
    int index;
    const char* name;
  } own[] = {{1, "it is the serial port"}, {4, "it is the image file"}};
  for (const auto& file : own) {
    struct stat used {};
    if (file.index < argc && stat(argv[file.index], &used) == 0 && used.st_dev == trace.st_dev &&
        used.st_ino == trace.st_ino) {
      return file.name;
    }
  }
  return nullptr;
}

// SIGPIPE would end the download for a trace's reader that has gone, so it stays blocked for the
// write and is taken back when the write raised it.
ssize_t WriteSome(const char* bytes, std::size_t count) {
  if (!onPipe) return write(traceFd, bytes, count);
  sigset_t pipeOnly;
  sigset_t before;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  sigprocmask(SIG_BLOCK, &pipeOnly, &before);
  const ssize_t put = write(traceFd, bytes, count);
  const int err = errno;
  if (put < 0 && err == EPIPE && sigismember(&before, SIGPIPE) == 0) {
    const timespec none{0, 0};
    sigtimedwait(&pipeOnly, nullptr, &none);
  }
  sigprocmask(SIG_SETMASK, &before, nullptr);
  errno = err;
  return put;
}

std::int64_t NowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// "<ms>.<us> <dir> " at the start of `out`; returns its length.
std::size_t Stamp(char* out, std::size_t room, char direction) {
  const std::int64_t us = (NowNs() - startNs) / 1000;
  const int n = std::snprintf(out, room, "%9lld.%03lld %c ", static_cast<long long>(us / 1000),
                              static_cast<long long>(us % 1000), direction);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// Waits for a full pipe or terminal to take more, for what is left of STALL_LIMIT_MS since
// `stalledAtNs`. False when it took nothing in that time.
bool RoomWithinLimit(std::int64_t stalledAtNs) {
  for (;;) {
    const std::int64_t leftMs = STALL_LIMIT_MS - (NowNs() - stalledAtNs) / 1000000;
    if (leftMs <= 0) return false;
    pollfd entry{traceFd, POLLOUT, 0};
    const int ready = poll(&entry, 1, static_cast<int>(leftMs));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// Writes the line whole; a trace that cannot be written is given up, never the download.
void Emit(std::size_t length) {
  if (length >= LINE_CAPACITY) length = LINE_CAPACITY - 1;
  line[length - 1] = '\n';
  const char* next = line;
  std::int64_t stalledAtNs = -1;
  while (length > 0) {
    const ssize_t put = WriteSome(next, length);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && errno == EAGAIN) {
      if (stalledAtNs < 0) stalledAtNs = NowNs();
      if (RoomWithinLimit(stalledAtNs)) continue;
      close(traceFd);
      traceFd = -1;
      SayGivenUp(STALLED_READER);
      return;
    }
    if (put <= 0) {
      const int err = put < 0 ? errno : EIO;
      close(traceFd);
      traceFd = -1;
      SayGivenUp(err);  // or a trace cut short would pass for a whole one
      return;
    }
    next += put;
    length -= static_cast<std::size_t>(put);
    stalledAtNs = -1;
  }
}

// Constant names: strsignal is not safe in a signal handler.
const char* SignalName(int sig) {
  switch (sig) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGPIPE: return "SIGPIPE";
    case SIGTERM: return "SIGTERM";
    default: return nullptr;
  }
}

}  // namespace

bool fw_upload_TraceStart(const char* path, int argc, char** argv) {
  tracePath = path;
  if (const char* const own = RunsOwnFile(path, argc, argv); own != nullptr) {
    SayGivenUp(own);
    return false;
  }
  // Not blocking: a FIFO that no one reads fails the open (ENXIO) instead of holding the run
  // before it has begun, and a reader that stops reading gives the trace up after
  // STALL_LIMIT_MS instead of holding the download (a regular file never makes a write wait).
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
  if (fd < 0) {
    SayGivenUp(errno);
    return false;
  }
  struct stat file {};
  onPipe = fstat(fd, &file) == 0 && S_ISFIFO(file.st_mode);
  traceFd = fd;
  startNs = NowNs();
  std::size_t n = static_cast<std::size_t>(std::snprintf(line, sizeof line, "# tarnstep trace 1:"));
  for (int i = 0; i < argc && n < sizeof line; ++i) {
    n += static_cast<std::size_t>(std::snprintf(line + n, sizeof line - n, " %s", argv[i]));
  }
  Emit((n < sizeof line ? n : sizeof line - 1) + 1);
  return true;
}

void fw_upload_TraceEvent(TraceKind kind, const char* format, ...) {
  if (traceFd < 0) return;
  std::size_t n = Stamp(line, sizeof line, TraceForm(kind).direction);
  va_list args;
  va_start(args, format);
  const int body = std::vsnprintf(line + n, sizeof line - n, format, args);
  va_end(args);
  if (body > 0) n += static_cast<std::size_t>(body);
  Emit((n < sizeof line ? n : sizeof line - 1) + 1);
}

const char* fw_upload_TraceHex(char* out, const std::uint8_t* bytes, std::size_t count, std::size_t limit) {
  static const char digits[] = "0123456789abcdef";
  char* at = out;
  const std::size_t shown = count < limit ? count : limit;
  for (std::size_t i = 0; i < shown; ++i) {
    if (i != 0) *at++ = ' ';
    *at++ = digits[bytes[i] >> 4];
    *at++ = digits[bytes[i] & 15];
  }
  if (count > shown) {
    std::memcpy(at, " ...", 4);
    at += 4;
  }
  *at = '\0';
  return out;
}

void fw_upload_TraceReceived(const std::uint8_t* bytes, std::size_t count) {
  if (traceFd < 0 || count == 0) return;
  std::size_t n = Stamp(line, sizeof line, '<');
  const std::size_t limit = (sizeof line - n - 16) / 3;
  std::memcpy(line + n, "rx ", 3);
  n += 3;
  fw_upload_TraceHex(line + n, bytes, count, limit);
  n += std::strlen(line + n);
  Emit(n + 1);
}

void fw_upload_TraceSent(const std::uint8_t* bytes, std::size_t count) {
  if (traceFd < 0 || count == 0) return;
  std::size_t n = Stamp(line, sizeof line, '>');
  n += static_cast<std::size_t>(std::snprintf(line + n, sizeof line - n, "tx %zu: ", count));
  fw_upload_TraceHex(line + n, bytes, count, SHOWN_SENT);
  n += std::strlen(line + n);
  Emit(n + 1);
}

// Formatted by hand: a signal may arrive in the middle of snprintf.
void fw_upload_TraceSignal(int sig) {
  if (traceFd < 0) return;
  char text[80];
  std::size_t n = 0;
  const std::int64_t us = (NowNs() - startNs) / 1000;
  char digits[24];
  std::size_t d = 0;
  for (std::int64_t ms = us / 1000; d == 0 || ms > 0; ms /= 10) digits[d++] = static_cast<char>('0' + ms % 10);
  for (std::size_t pad = d; pad < 9; ++pad) text[n++] = ' ';
  while (d > 0) text[n++] = digits[--d];
  text[n++] = '.';
  text[n++] = static_cast<char>('0' + us % 1000 / 100);
  text[n++] = static_cast<char>('0' + us % 100 / 10);
  text[n++] = static_cast<char>('0' + us % 10);
  const char middle[] = " = ended by signal ";
  std::memcpy(text + n, middle, sizeof middle - 1);
  n += sizeof middle - 1;
  if (sig >= 10) text[n++] = static_cast<char>('0' + sig / 10 % 10);
  text[n++] = static_cast<char>('0' + sig % 10);
  const char* name = SignalName(sig);
  if (name != nullptr) {
    text[n++] = ' ';
    text[n++] = '(';
    for (; *name != '\0'; ++name) text[n++] = *name;
    text[n++] = ')';
  }
  text[n++] = '\n';
  // The process dies of `sig` once the handler returns; a reader that has gone must not turn
  // that into SIGPIPE.
  if (onPipe && sig != SIGPIPE) std::signal(SIGPIPE, SIG_IGN);
  while (write(traceFd, text, n) < 0 && errno == EINTR) {
  }
}

void fw_upload_TraceStop() {
  if (traceFd >= 0) close(traceFd);
  traceFd = -1;
}
