// The least a loader can do: answers the chip emulator's requests straight from the image, each
// request read whole and each answer written with one call, no checks beyond the frame's own.
// Run under chipsim like tarnstep, it shows what the pseudo-terminal and the emulator cost by
// themselves; what tarnstep takes beyond it is the loader's own share.
//
//   line_floor PORT RATE length|offset IMAGE
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

bool ReadAll(int fd, std::uint8_t* out, std::size_t count) {
  while (count > 0) {
    const ssize_t got = read(fd, out, count);
    if (got > 0) {
      out += got;
      count -= static_cast<std::size_t>(got);
    } else if (got == 0 || errno != EINTR) {
      return false;
    }
  }
  return true;
}

bool WriteAll(int fd, const std::uint8_t* bytes, std::size_t count) {
  while (count > 0) {
    const ssize_t put = write(fd, bytes, count);
    if (put > 0) {
      bytes += put;
      count -= static_cast<std::size_t>(put);
    } else if (put < 0 && errno != EINTR) {
      return false;
    }
  }
  return true;
}

// Waits for `header`, then reads the rest of its frame (`size` bytes in all).
bool ReadFrame(int fd, std::uint8_t header, std::uint8_t* frame, std::size_t size) {
  do {
    if (!ReadAll(fd, frame, 1)) return false;
  } while (frame[0] != header);
  return ReadAll(fd, frame + 1, size - 1);
}

speed_t Speed(long rate) {
  switch (rate) {
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    case 1000000: return B1000000;
    case 2000000: return B2000000;
    case 3000000: return B3000000;
    case 4000000: return B4000000;
    default: return B0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: line_floor PORT RATE length|offset IMAGE\n");
    return 2;
  }
  const speed_t speed = Speed(std::atol(argv[2]));
  const bool offsetProtocol = std::strcmp(argv[3], "offset") == 0;
  FILE* file = std::fopen(argv[4], "rb");
  if (speed == B0 || file == nullptr) {
    std::fprintf(stderr, "line_floor: bad rate or image\n");
    return 2;
  }
  std::vector<std::uint8_t> image;
  std::uint8_t chunk[65536];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) image.insert(image.end(), chunk, chunk + n);
  std::fclose(file);

  const int fd = open(argv[1], O_RDWR | O_NOCTTY);
  termios settings{};
  if (fd < 0 || tcgetattr(fd, &settings) != 0) {
    std::perror("line_floor: port");
    return 1;
  }
  cfmakeraw(&settings);
  settings.c_cflag |= CRTSCTS | CLOCAL | CREAD;
  settings.c_cc[VMIN] = 1;
  settings.c_cc[VTIME] = 0;
  cfsetospeed(&settings, speed);
  cfsetispeed(&settings, speed);
  tcflush(fd, TCIFLUSH);
  if (tcsetattr(fd, TCSANOW, &settings) != 0) {
    std::perror("line_floor: tcsetattr");
    return 1;
  }

  // The reply code and the data go out in one write.
  std::vector<std::uint8_t> answer(2 + 65536);
  std::size_t next = 0;  // length protocol: the chip asks for the image in order
  for (;;) {
    std::size_t count = 0;
    const std::uint8_t* data = nullptr;
    std::size_t codeBytes = 0;
    if (!offsetProtocol) {
      std::uint8_t frame[5];
      if (!ReadFrame(fd, 0xA5, frame, sizeof frame)) return 1;
      count = frame[1] | frame[2] << 8;
      if ((count ^ (frame[3] | frame[4] << 8)) != 0xFFFF) continue;
      answer[0] = 0x5A;
      codeBytes = 1;
      count = std::min(count, image.size() - next);
      data = image.data() + next;
      next += count;
    } else {
      std::uint8_t frame[10];
      if (!ReadFrame(fd, 0xA7, frame, sizeof frame)) return 1;
      count = frame[1] | frame[2] << 8;
      const std::uint32_t offset = frame[3] | frame[4] << 8 | frame[5] << 16 | static_cast<std::uint32_t>(frame[6]) << 24;
      static const std::uint8_t kBootBlock[16] = {7, 0, 0, 0, 0x70, 0, 0, 0, 0, 0, 0, 0, 0x5b, 0x88, 0xf8, 0xba};
      answer[0] = 0x7A;
      answer[1] = 0x92;
      codeBytes = 2;
      if (offset < 16) {
        data = kBootBlock;
        count = std::min<std::size_t>(count, 16);
      } else {
        const std::size_t at = std::min<std::size_t>(offset - 16, image.size());
        count = std::min(count, image.size() - at);
        data = image.data() + at;
      }
    }
    std::memcpy(answer.data() + codeBytes, data, count);
    if (!WriteAll(fd, answer.data(), codeBytes + count)) return 1;
    if (count == 0) break;  // the chip's last request
  }
  // The emulator stops reading once its loader is gone: stay until it has taken the last answer.
  sleep(1);
  close(fd);
  return 0;
}
