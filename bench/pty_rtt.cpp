// Round trips of one byte through a pseudo-terminal between two processes that wait in poll():
// the least that every request of a download through the emulator costs on this machine, before
// the emulator or a loader does anything. Prints "median_us mean_us p90_us max_us".
//
//   pty_rtt [count]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

long long NowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000000LL + now.tv_nsec;
}

bool Exchange(int fd, unsigned char* byte, bool writeFirst) {
  if (writeFirst && write(fd, byte, 1) != 1) return false;
  pollfd entry{fd, POLLIN, 0};
  if (poll(&entry, 1, 5000) != 1 || read(fd, byte, 1) != 1) return false;
  return writeFirst || write(fd, byte, 1) == 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return 1;
  const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  termios settings{};
  if (slave < 0 || tcgetattr(slave, &settings) != 0) return 1;
  cfmakeraw(&settings);
  tcsetattr(slave, TCSANOW, &settings);
  const pid_t child = fork();
  if (child == 0) {
    close(master);
    unsigned char byte = 0;
    for (int i = 0; i < count; ++i) {
      if (!Exchange(slave, &byte, false)) _exit(1);
    }
    _exit(0);
  }
  close(slave);
  std::vector<long long> trips;
  unsigned char byte = 1;
  for (int i = 0; i < count; ++i) {
    const long long start = NowNs();
    if (!Exchange(master, &byte, true)) return 1;
    trips.push_back(NowNs() - start);
  }
  waitpid(child, nullptr, 0);
  std::sort(trips.begin(), trips.end());
  long long sum = 0;
  for (long long trip : trips) sum += trip;
  std::printf("%.1f %.1f %.1f %.1f\n", trips[trips.size() / 2] / 1e3, sum / 1e3 / static_cast<double>(trips.size()),
              trips[trips.size() * 9 / 10] / 1e3, trips.back() / 1e3);
  return 0;
}
