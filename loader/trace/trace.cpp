#include "trace/trace.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "trace/monotonic_clock.h"
#include "trace/trace_ring.h"

std::atomic<bool> traceOn{false};

namespace {

constexpr std::size_t SHOWN_SENT = 16;
constexpr std::size_t LINE_CAPACITY = 8192;

// The most the trace may hold the run up on its way out, in all: a reader that keeps up never
// comes near it, and one that does not cannot keep the process (and a script waiting for its exit
// status) for longer.
constexpr std::int64_t DELAY_LIMIT_MS = 1000;

std::int64_t startNs = 0;
char line[LINE_CAPACITY];
const char* tracePath = "";
bool opened = false;
std::int64_t budgetNs = DELAY_LIMIT_MS * 1000000;
std::size_t leftOut = 0;  // events that found no room in the ring since the last that did
std::size_t ringBytes = trace_ring::kMaxBytes;
std::atomic<bool> said{false};

// A line put together without printf, which a signal handler must not call.
class Text {
 public:
  Text(char* out, std::size_t room) : out_(out), room_(room) {}
  Text& Add(const char* text) {
    while (*text != '\0' && n_ < room_) out_[n_++] = *text++;
    return *this;
  }
  // `value` in decimal, right-aligned in `width` characters.
  Text& Number(std::uint64_t value, std::size_t width = 0) {
    char digits[24];
    std::size_t d = 0;
    do {
      digits[d++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value > 0);
    for (std::size_t pad = d; pad < width && n_ < room_; ++pad) out_[n_++] = ' ';
    while (d > 0 && n_ < room_) out_[n_++] = digits[--d];
    return *this;
  }
  // "<ms>.<us> <direction> ": the time since the start.
  Text& Stamp(char direction) {
    const std::int64_t us = (fw_upload_MonotonicClockNs() - startNs) / 1000;
    Number(static_cast<std::uint64_t>(us / 1000), 9).Add(".");
    const char fraction[] = {static_cast<char>('0' + us % 1000 / 100), static_cast<char>('0' + us % 100 / 10),
                             static_cast<char>('0' + us % 10), ' ', direction, ' ', '\0'};
    return Add(fraction);
  }
  std::size_t size() const { return n_; }

 private:
  char* out_;
  std::size_t room_;
  std::size_t n_ = 0;
};

// Once a run: why the trace is not written, or not whole. Standard output goes first, so that
// in a log of both the line stands where it happened; it is left alone when another thread holds
// it (the writer's failure) or a handler may have interrupted it (a signal).
void Say(const char* reason, bool flushOutput) {
  if (said.exchange(true)) return;
  char buffer[4096 + 256];
  Text text(buffer, sizeof buffer - 1);
  text.Add("Trace file ").Add(tracePath).Add(" cannot be written: ").Add(reason).Add("; the download runs without a trace");
  buffer[text.size()] = '\n';
  if (flushOutput && ftrylockfile(stdout) == 0) {
    std::fflush(stdout);
    funlockfile(stdout);
  }
  const ssize_t ignored = write(STDERR_FILENO, buffer, text.size() + 1);
  (void)ignored;
}

// On the way out: the trace's last events could not be written in the time left.
void SayCutShort(bool flushOutput) {
  if (said.exchange(true)) return;
  char buffer[4096 + 256];
  Text text(buffer, sizeof buffer - 1);
  text.Add("Trace file ").Add(tracePath).Add(" is cut short: its last ").Number(trace_ring::LinesLeft() + leftOut);
  text.Add(" events could not be written within 1000 ms");
  buffer[text.size()] = '\n';
  if (flushOutput) std::fflush(stdout);
  const ssize_t ignored = write(STDERR_FILENO, buffer, text.size() + 1);
  (void)ignored;
}

// Runs on the writer's thread.
void WriteFailed(int err) {
  traceOn.store(false);
  Say(std::strerror(err), true);  // or a trace cut short would pass for a whole one
}

// Into the ring, after the count of the events that found no room before it, if any.
void Put(const char* bytes, std::size_t count) {
  if (leftOut > 0) {
    char marker[128];
    Text text(marker, sizeof marker);
    text.Stamp('=').Number(leftOut).Add(" events left out here: the file or its reader fell behind\n");
    if (!trace_ring::Append(marker, text.size())) {
      ++leftOut;
      return;
    }
    leftOut = 0;
  }
  if (count > 0 && !trace_ring::Append(bytes, count)) ++leftOut;
}

// Ends the line at `length` and puts it in the ring. Control characters from the outside (a
// port's name, the command line) become '?': a line break there would forge an event.
void Emit(std::size_t length, std::size_t from) {
  if (length >= LINE_CAPACITY) length = LINE_CAPACITY - 1;
  for (std::size_t i = from; i + 1 < length; ++i) {
    if (static_cast<unsigned char>(line[i]) < 0x20) line[i] = '?';
  }
  line[length - 1] = '\n';
  Put(line, length);
}

std::size_t Stamp(char direction) {
  Text text(line, sizeof line);
  return text.Stamp(direction).size();
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGUSR1: return "SIGUSR1";
    case SIGSEGV: return "SIGSEGV";
    case SIGUSR2: return "SIGUSR2";
    case SIGPIPE: return "SIGPIPE";
    case SIGALRM: return "SIGALRM";
    case SIGTERM: return "SIGTERM";
    case SIGXCPU: return "SIGXCPU";
    case SIGXFSZ: return "SIGXFSZ";
    case SIGVTALRM: return "SIGVTALRM";
    case SIGPROF: return "SIGPROF";
    case SIGIO: return "SIGIO";
    case SIGPWR: return "SIGPWR";
    case SIGSYS: return "SIGSYS";
    default: return "unnamed";
  }
}

void FinishAtExit() { fw_upload_TraceFinish(); }

}  // namespace

void fw_upload_TraceBegin(const char* path, int argc, char** argv) {
  tracePath = path;
  startNs = fw_upload_MonotonicClockNs();
  trace_ring::Reset(ringBytes);
  leftOut = 0;
  budgetNs = DELAY_LIMIT_MS * 1000000;
  said.store(false);
  std::size_t n = static_cast<std::size_t>(std::snprintf(line, sizeof line, "# tarnstep trace %d:", TARNSTEP_TRACE_VERSION));
  for (int i = 0; i < argc && n < sizeof line; ++i) {
    n += static_cast<std::size_t>(std::snprintf(line + n, sizeof line - n, " %s", argv[i]));
  }
  traceOn.store(true);
  Emit((n < sizeof line ? n : sizeof line - 1) + 1, 0);
}

void fw_upload_TraceOpen(const RunFiles& run) {
  if (!traceOn.load() || opened) return;
  const char* refusal = nullptr;
  int err = 0;
  bool cut = false;
  const int fd = fw_upload_OpenTraceFile(tracePath, run, &refusal, &err, &cut);
  if (fd >= 0 && trace_ring::Start(fd, cut, WriteFailed)) {
    opened = true;
    static bool registered = false;
    if (!registered) registered = std::atexit(FinishAtExit) == 0;
    return;
  }
  if (fd >= 0) {
    err = errno;
    trace_ring::Stop();
  }
  traceOn.store(false);
  Say(refusal != nullptr ? refusal : std::strerror(err), true);
}

void fw_upload_TraceFinish() {
  if (!opened) return;
  bool written = trace_ring::Drain(&budgetNs);
  if (leftOut > 0 && written) {  // the count of the last ones left out, once there is room for it
    Put("", 0);
    written = trace_ring::Drain(&budgetNs);
  }
  if (!written && trace_ring::Running()) SayCutShort(true);
  traceOn.store(false);
}

void fw_upload_TraceEvent(TraceKind kind, const char* format, ...) {
  if (!traceOn.load(std::memory_order_relaxed)) return;
  std::size_t n = Stamp(TraceForm(kind).direction);
  const std::size_t from = n;
  va_list args;
  va_start(args, format);
  const int body = std::vsnprintf(line + n, sizeof line - n, format, args);
  va_end(args);
  if (body > 0) n += static_cast<std::size_t>(body);
  Emit((n < sizeof line ? n : sizeof line - 1) + 1, from);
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
  if (!traceOn.load(std::memory_order_relaxed) || count == 0) return;
  std::size_t n = Stamp('<');
  const std::size_t limit = (sizeof line - n - 16) / 3;
  std::memcpy(line + n, "rx ", 3);
  n += 3;
  fw_upload_TraceHex(line + n, bytes, count, limit);
  n += std::strlen(line + n);
  Emit(n + 1, n);
}

void fw_upload_TraceSent(const std::uint8_t* bytes, std::size_t count) {
  if (!traceOn.load(std::memory_order_relaxed) || count == 0) return;
  std::size_t n = Stamp('>');
  n += static_cast<std::size_t>(std::snprintf(line + n, sizeof line - n, "tx %zu: ", count));
  fw_upload_TraceHex(line + n, bytes, count, SHOWN_SENT);
  n += std::strlen(line + n);
  Emit(n + 1, n);
}

void fw_upload_TraceSignal(int sig) {
  if (!traceOn.load()) return;
  char buffer[96];
  Text text(buffer, sizeof buffer);
  text.Stamp('=').Add("ended by signal ").Number(static_cast<std::uint64_t>(sig)).Add(" (").Add(SignalName(sig)).Add(")\n");
  Put(buffer, text.size());
  if (opened && !trace_ring::Drain(&budgetNs) && trace_ring::Running()) SayCutShort(false);
}

void fw_upload_TraceRingBytes(std::size_t bytes) { ringBytes = bytes; }

void fw_upload_TraceStop() {
  trace_ring::Stop();
  traceOn.store(false);
  opened = false;
}
