#include "output_temp.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include "fatal_signals.h"
#include "output_calls.h"

namespace {

// The new file, for the handler of the signals that end the run. The handler reads only these.
int g_temp_dir = -1;
char g_temp_name[256];
volatile std::sig_atomic_t g_temp_live = 0;

// The signals whose default action ends the run, save SIGXFSZ (a size limit fails the write,
// which is reported).
sigset_t ending_signals() {
  sigset_t set;
  sigemptyset(&set);
  // The faults too: one another process sends is removed like any other; a real one is told
  // apart by its si_code in the handler.
  for_each_fatal_signal([&set](int sig) {
    if (sig != SIGXFSZ) sigaddset(&set, sig);
  });
  return set;
}

void remove_temp_and_end(int sig, siginfo_t* info, void*) {
  signal(sig, SIG_DFL);
  // A fault of this process's own (the kernel's si_code is positive; kill and its kin give 0 or
  // less): its state is not to be trusted. The faulting instruction runs again on return and
  // ends the run with the default action.
  if (is_program_fault(sig) && info->si_code > 0) return;
  if (g_temp_live != 0) unlinkat(g_temp_dir, g_temp_name, 0);
  raise(sig);  // delivered, with the default action, when this handler returns
}

void install_cleanup() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  const sigset_t ending = ending_signals();
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&ending, sig) != 1) continue;
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;  // nohup
    struct sigaction action {};
    action.sa_sigaction = remove_temp_and_end;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
  }
}

// The ending signals held off while the new file's name and its record for the handler change.
class SignalsHeld {
 public:
  SignalsHeld() {
    const sigset_t ending = ending_signals();
    sigprocmask(SIG_BLOCK, &ending, &old_);
  }
  ~SignalsHeld() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t old_;
};

// Like mkostemp in a directory descriptor, with `mode`.
int create_exclusive(int dir_fd, std::string* temp, mode_t mode) {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const std::size_t x = temp->size() - 6;
  std::uint64_t state = static_cast<std::uint64_t>(getpid()) * 0x9E3779B97F4A7C15u;
  for (int tries = 0; tries < 1000; ++tries) {
    std::uint64_t bits = 0;
    if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
      timespec now {};
      clock_gettime(CLOCK_MONOTONIC, &now);  // no getrandom (an old kernel): varied enough
      state = (state ^ static_cast<std::uint64_t>(now.tv_nsec)) * 0x9E3779B97F4A7C15u + 1;
      bits = state;
    }
    for (std::size_t i = 0; i < 6; ++i, bits /= 62) (*temp)[x + i] = kChars[bits % 62];
    const int fd = output_calls.create(dir_fd, temp->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

int temp_create(int dir_fd, const std::string& entry, mode_t mode, std::string* temp) {
  std::string name(1, '.');
  name.append(entry, 0, 200).append(".XXXXXX");
  install_cleanup();
  const SignalsHeld held;
  const int fd = create_exclusive(dir_fd, &name, mode);
  if (fd >= 0) {
    g_temp_dir = dir_fd;
    std::memcpy(g_temp_name, name.c_str(), name.size() + 1);
    g_temp_live = 1;
    *temp = name;
  }
  return fd;
}

void temp_remove(int dir_fd, std::string* temp) {
  if (temp->empty()) return;
  const SignalsHeld held;
  unlinkat(dir_fd, temp->c_str(), 0);
  g_temp_live = 0;
  temp->clear();
}

bool temp_rename(int dir_fd, std::string* temp, const std::string& entry, bool replace) {
  const SignalsHeld held;
  if (replace) {
    if (output_calls.rename(dir_fd, temp->c_str(), entry.c_str(), 0) != 0) return false;
  } else if (output_calls.rename(dir_fd, temp->c_str(), entry.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system (or kernel) that does not know the rename that never replaces: a second name
    // is never made over a file either, and then the first goes.
    if (linkat(dir_fd, temp->c_str(), dir_fd, entry.c_str(), 0) != 0) return false;
    if (unlinkat(dir_fd, temp->c_str(), 0) != 0) {
      std::fprintf(stderr, "rampack: cannot remove %s beside %s: %s\n", temp->c_str(), entry.c_str(),
                   std::strerror(errno));
      return true;  // the archive has its name; the new file's first name is still known
    }
  }
  g_temp_live = 0;
  temp->clear();
  return true;
}
