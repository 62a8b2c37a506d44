#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "frontend/frontend.h"
#include "state/run_result.h"
#include "state/upload_state.h"
#include "serial/speed_codes.h"

namespace {

constexpr std::uint32_t FLOW_CONTROL_MAX = 255;  // 255, not 1: any accepted nonzero value turns flow control on

// strtol without an end pointer, keeping the low 32 bits: what the usage check has always compared.
std::uint32_t LowWord(const char* text) {
  return static_cast<std::uint32_t>(std::strtol(text, nullptr, 10));
}

// A whole decimal number: one or more digits and nothing else, no sign, no spaces. Its value is
// held at UINT64_MAX once it passes that, which every caller refuses as too large.
bool ReadDecimal(const char* text, std::uint64_t* value) {
  if (*text == '\0') return false;
  std::uint64_t v = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    const unsigned digit = static_cast<unsigned>(*p - '0');
    v = v > (UINT64_MAX - digit) / 10 ? UINT64_MAX : v * 10 + digit;
  }
  *value = v;
  return true;
}

// One line on standard error for an argument refused at the door; standard output is flushed
// first so that, into one place, the line follows whatever was printed before it.
[[gnu::format(printf, 1, 2)]] void Refuse(const char* format, ...) {
  std::fflush(stdout);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}

// The image's refusal, at its open or when it is loaded.
void RefuseImage(const char* fileName, const char* reason, const char* detail) {
  Refuse("Image file %s cannot be used: %s%s", fileName, reason, detail);
}

// An image past the chip's offsets, at its open or grown by the time it is loaded.
void RefuseTooLarge(const char* fileName, long long bytes) {
  char detail[160];
  std::snprintf(detail, sizeof detail, " (%lld bytes; the chip's 32-bit offsets reach %" PRIu64 ")", bytes,
                IMAGE_SIZE_MAX);
  RefuseImage(fileName, std::strerror(EFBIG), detail);
}

// "9600, 19200, ... and 3000000": the speed table, for messages.
const char* RateList() {
  static char list[200];
  if (list[0] != '\0') return list;
  std::size_t used = 0;
  const std::size_t count = sizeof kBaudCodes / sizeof kBaudCodes[0];
  for (std::size_t i = 0; i < count; ++i) {
    const char* const glue = i == 0 ? "" : i + 1 == count ? " and " : ", ";
    used += static_cast<std::size_t>(
        std::snprintf(list + used, sizeof list - used, "%s%" PRId32, glue, kBaudCodes[i].rate));
  }
  return list;
}

bool ReadBaudRate(const char* text, std::int32_t* rate) {
  std::uint64_t value = 0;
  if (!ReadDecimal(text, &value)) {
    Refuse("BaudRate \"%s\" is not a whole decimal number; give one of %s", text, RateList());
    return false;
  }
  if (value > INT32_MAX || fw_upload_SpeedCode(static_cast<std::int32_t>(value)) == B0) {
    Refuse("BaudRate \"%s\" is not a rate the line can run at; give one of %s", text, RateList());
    return false;
  }
  *rate = static_cast<std::int32_t>(value);
  return true;
}

// Every refusal is named on standard error; the usage line follows where the value, as a
// number or as the old conversion's low 32 bits (-1), is above 255. The refusal's own line comes
// first: the usage line ends without a line break.
bool ReadFlowControl(const char* text, std::uint32_t* flow) {
  std::uint64_t value = 0;
  const bool number = ReadDecimal(text, &value);
  if (number && value <= FLOW_CONTROL_MAX) {
    *flow = static_cast<std::uint32_t>(value);
    return true;
  }
  Refuse("FlowControl \"%s\" is %s; give 0 (off) or 1 to 255 (RTS/CTS on)", text,
         number ? "above 255" : "not a whole decimal number");
  if (number || LowWord(text) > FLOW_CONTROL_MAX) {
    std::printf("Usage: tarnstep <ComPort> <BaudRate> <FlowControl> <FileName>, FlowControl should be 0 or 1");
  }
  return false;
}

// Any number that fits is taken: 0 means no switch, and the switch itself judges the rate.
bool ReadSecondBaudRate(const char* text, std::int32_t* rate) {
  std::uint64_t value = 0;
  if (!ReadDecimal(text, &value) || value > INT32_MAX) {
    Refuse("Second BaudRate \"%s\" is not a whole decimal number that fits; give 115200 or 3000000, or 0 for no "
           "switch",
           text);
    return false;
  }
  *rate = static_cast<std::int32_t>(value);
  return true;
}

// Opens the image. A directory is refused, and so is a file too large for the chip's offsets;
// anything else goes on as it always has (a FIFO fails when the image is loaded). The open does
// not block, so a FIFO without a writer is not waited on for ever.
bool OpenImage(const char* fileName, int* imageFd) {
  const int fd = open(fileName, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (fd == -1) {
    const int err = errno;
    Refuse("Image file %s cannot be opened: %s", fileName, std::strerror(err));
    std::printf("\nError in getting file descriptor");
    return false;
  }
  struct stat st {};
  off_t end = 0;
  if (fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
    // A file whose end cannot be sought (some in /proc) is judged when it is loaded, as a FIFO is.
    end = lseek(fd, 0, SEEK_END);
    lseek(fd, 0, SEEK_SET);
  }
  const bool tooLarge = end > 0 && static_cast<std::uint64_t>(end) > IMAGE_SIZE_MAX;
  if (S_ISDIR(st.st_mode) || tooLarge) {
    close(fd);
    if (tooLarge) {
      RefuseTooLarge(fileName, end);
    } else {
      RefuseImage(fileName, std::strerror(EISDIR), "");
    }
    std::printf("\nError in getting file descriptor");
    return false;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  *imageFd = fd;
  return true;
}

void PrintUsage() {
  std::puts("Utility for downloading firmware using COM port");
  std::puts("Usage: :tarnstep <ComPort> <BaudRate> <FlowControl> <FileName> [Second BaudRate]");
  std::puts("--e.g. tarnstep com3 115200 0 uartvx7.bin");
  std::puts("--e.g. tarnstep ttyUSB# 115200 0 uartvx7.bin");
  std::puts("--e.g. tarnstep com3 115200 0 uartvx9.bin 3000000");
  std::puts("--e.g. tarnstep ttyUSB# 115200 0 uartvx9.bin 3000000");
}

}  // namespace

bool fw_upload_AnswerInfoOption(int argc, char** argv, std::int32_t* status) {
  if (argc != 2) return false;
  if (std::strcmp(argv[1], "--help") == 0) {
    PrintUsage();
  } else if (std::strcmp(argv[1], "--version") == 0) {
    std::printf("tarnstep %s\n", PROJECT_VERSION_STRING);
  } else {
    return false;
  }
  // Text that never arrived is no answer: a full device or a closed reader fails the run.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    std::fprintf(stderr, "tarnstep: cannot write standard output: %s\n", std::strerror(errno));
    *status = RESULT_BAD_COMMAND_LINE;
  } else {
    *status = RESULT_OK;
  }
  return true;
}

std::int32_t fw_upload_ReadCommandLine(int argc, char** argv, RunArguments* args) {
  if (argc != 5 && argc != 6) {
    PrintUsage();
    return RESULT_BAD_COMMAND_LINE;
  }
  args->comPort = argv[1];
  args->fileName = argv[4];
  args->hasSecondBaudRate = argc == 6;
  args->secondBaudRate = 0;
  if (!ReadBaudRate(argv[2], &args->baudRate) || !ReadFlowControl(argv[3], &args->flowControl) ||
      (args->hasSecondBaudRate && !ReadSecondBaudRate(argv[5], &args->secondBaudRate))) {
    return RESULT_BAD_COMMAND_LINE;
  }

  int fd = -1;
  if (!OpenImage(args->fileName, &fd)) return RESULT_BAD_COMMAND_LINE;
  UploadState.imageFile = fdopen(fd, "rb");
  if (UploadState.imageFile == nullptr) {
    std::fflush(stdout);
    std::perror("fdopen failed");
    return RESULT_BAD_COMMAND_LINE;  // the descriptor is left to the process exit
  }
  return RESULT_OK;
}

void fw_upload_NameImageRefusal(const char* fileName, std::int32_t result) {
  char reason[160];
  const long long size = UploadState.imageSize;
  const char* const error = std::strerror(UploadState.imageErrno);
  switch (result) {
    case RESULT_EMPTY_IMAGE:
      std::snprintf(reason, sizeof reason, "its size is 0");
      break;
    case RESULT_NO_MEMORY:
      std::snprintf(reason, sizeof reason, "%s (%lld bytes)", error, size);
      break;
    case RESULT_SEEK_FAILED:
    case RESULT_READ_FAILED:
      if (UploadState.imageErrno == EFBIG) {
        RefuseTooLarge(fileName, size);
        return;
      }
      if (UploadState.imageErrno != 0) {
        std::snprintf(reason, sizeof reason, "%s", error);
      } else {
        std::snprintf(reason, sizeof reason, "it ended before its %lld bytes were read", size);
      }
      break;
    default:
      return;
  }
  // A FIFO or a character device opens like a file but has no size of its own to load: say which it was.
  const char* kind = "";
  struct stat st {};
  if (UploadState.imageFile != nullptr && fstat(fileno(UploadState.imageFile), &st) == 0) {
    if (S_ISFIFO(st.st_mode)) {
      kind = "; it is a FIFO, not a regular file";
    } else if (S_ISCHR(st.st_mode)) {
      kind = "; it is a character device, not a regular file";
    }
  }
  RefuseImage(fileName, reason, kind);
}

void fw_upload_PrintBanner(const RunArguments& args) {
  std::puts("Protocol: Quenvar Proprietary");
  std::printf("Tarnstep Version: %s\n", "M322");
  std::printf("ComPort : %s\n", args.comPort);
  std::printf("BaudRate: %d\n", args.baudRate);
  std::printf("FlowControl: %d\n", static_cast<std::int32_t>(args.flowControl));
  std::printf("Filename: %s\n", args.fileName);
  if (args.hasSecondBaudRate) std::printf("Second BaudRate: %d\n", args.secondBaudRate);
}
