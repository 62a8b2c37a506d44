// tarnstep_modem: tarnstep whose pseudo-terminal answers for its modem lines as a UART's driver
// does. TIOCMGET reads CTS not asserted, TIOCGICOUNT counts no change, and TIOCMIWAIT sleeps, as
// the driver's own does, until a line changes (never, here) or a handler takes a signal: a
// blocked or ignored signal does not end it. Every other request goes to the pseudo-terminal.
// With MODEM_SHIM_WATCHED set, the first TIOCGICOUNT creates the file it names: the CTS watch
// has begun.
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

void MarkWatched() {
  static bool marked = false;
  const char* const path = getenv("MODEM_SHIM_WATCHED");
  if (marked || path == nullptr) return;
  marked = true;
  const int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (fd >= 0) close(fd);
}

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list args;
  va_start(args, request);
  void* const arg = va_arg(args, void*);
  va_end(args);
  switch (request) {
    case TIOCMGET:
      *static_cast<int*>(arg) = TIOCM_DSR | TIOCM_RTS | TIOCM_DTR;
      return 0;
    case TIOCGICOUNT:
      MarkWatched();
      *static_cast<serial_icounter_struct*>(arg) = serial_icounter_struct{};
      return 0;
    case TIOCMIWAIT:
      return ppoll(nullptr, 0, nullptr, nullptr);  // -1 with EINTR once a handler has run
    default:
      return static_cast<int>(syscall(SYS_ioctl, fd, request, arg));
  }
}
