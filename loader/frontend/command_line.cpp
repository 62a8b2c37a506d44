#include <cstdio>
#include <cstdlib>
#include <fcntl.h>

#include "frontend/frontend.h"
#include "state/run_result.h"
#include "state/upload_state.h"

namespace {

// strtol without an end pointer, keeping the low 32 bits: text that is no number counts as 0.
std::uint32_t LowWord(const char* text) {
  return static_cast<std::uint32_t>(std::strtol(text, nullptr, 10));
}

}  // namespace

std::int32_t fw_upload_ReadCommandLine(int argc, char** argv, RunArguments* args) {
  if (argc != 5 && argc != 6) {
    std::puts("Utility for downloading firmware using COM port");
    std::puts("Usage: :tarnstep <ComPort> <BaudRate> <FlowControl> <FileName> [Second BaudRate]");
    std::puts("--e.g. tarnstep com3 115200 0 uartvx7.bin");
    std::puts("--e.g. tarnstep ttyUSB# 115200 0 uartvx7.bin");
    std::puts("--e.g. tarnstep com3 115200 0 uartvx9.bin 3000000");
    std::puts("--e.g. tarnstep ttyUSB# 115200 0 uartvx9.bin 3000000");
    return RESULT_BAD_COMMAND_LINE;
  }
  args->comPort = argv[1];
  args->baudRate = static_cast<std::int32_t>(LowWord(argv[2]));
  args->flowControl = LowWord(argv[3]);
  args->fileName = argv[4];
  if (args->flowControl > 255) {  // 255, not 1: any accepted nonzero value turns flow control on
    std::printf("Usage: tarnstep <ComPort> <BaudRate> <FlowControl> <FileName>, FlowControl should be 0 or 1");
    return RESULT_BAD_COMMAND_LINE;
  }
  args->hasSecondBaudRate = argc == 6;
  args->secondBaudRate = args->hasSecondBaudRate ? static_cast<std::int32_t>(LowWord(argv[5])) : 0;

  const int fd = open(args->fileName, O_RDONLY);
  if (fd == -1) {
    std::printf("\nError in getting file descriptor");
    return RESULT_BAD_COMMAND_LINE;
  }
  UploadState.imageFile = fdopen(fd, "rb");
  if (UploadState.imageFile == nullptr) {
    std::fflush(stdout);
    std::perror("fdopen failed");
    return RESULT_BAD_COMMAND_LINE;  // the descriptor is left to the process exit
  }
  return RESULT_OK;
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
