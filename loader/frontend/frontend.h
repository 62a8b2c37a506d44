// The program entry of tarnstep and its steps: command line, banner, outcome, CTS watch.
//
// The steps print and return the exit status instead of exiting, so they can run in-process
// against the fake port; only fw_upload_Main calls exit.
#pragma once

#include <cstdint>

struct RunArguments {
  const char* comPort = nullptr;
  std::int32_t baudRate = 0;
  std::uint32_t flowControl = 0;      // 0..255 once accepted; nonzero means RTS/CTS on
  const char* fileName = nullptr;
  std::int32_t secondBaudRate = 0;    // 0 when absent
  bool hasSecondBaudRate = false;     // a fifth argument was given (even "0")
};

// Stores the Linux implementations in every ComServices slot. Called first by the program entry.
void fw_upload_InstallLinuxServices();

// Runs one download from the command line and ends the process with its exit status.
[[noreturn]] void fw_upload_Main(int argc, char** argv);

// `tarnstep --help` and `tarnstep --version`, each the only argument: prints the usage lines or
// "tarnstep VERSION" and returns true with the exit status in *status (1 when the text could not
// be written). Any other command line returns false and is read by fw_upload_ReadCommandLine.
bool fw_upload_AnswerInfoOption(int argc, char** argv, std::int32_t* status);

// Checks the argument count and the numbers (whole decimal numbers; BaudRate from the speed
// table, FlowControl 0 to 255, Second BaudRate any that fits, judged by the switch) and opens
// the image into UploadState.imageFile: a regular file or block device the chip's 32-bit offsets
// reach. Returns RESULT_OK to go on; otherwise RESULT_BAD_COMMAND_LINE after printing why, with
// nothing else opened.
std::int32_t fw_upload_ReadCommandLine(int argc, char** argv, RunArguments* args);

// After a download that failed on its image (results 2, 3, 5 and 11), one line on standard error
// naming the file and the reason; any other result prints nothing. Standard output is unchanged.
void fw_upload_NameImageRefusal(const char* fileName, std::int32_t result);

// Prints the protocol, version and argument lines.
void fw_upload_PrintBanner(const RunArguments& args);

// Prints the download outcome; after a complete download runs the CTS watch. Closes the image
// file. Returns the exit status: the download's result (state/run_result.h).
std::int32_t fw_upload_ReportOutcome(std::int32_t result, std::uint64_t startMs, std::int32_t secondBaudRate);

// Pauses, then reads ComCtsHigh(portFd) once and waits with ComWaitCts for the rest of the
// window, until CTS is asserted or the window ends:
// 100 ms and 1000 ms after a switch to a second rate in the offset-request protocol, otherwise
// 500 ms and 500 ms. Prints the finding, closes the image file and returns the exit status (RESULT_OK).
std::int32_t fw_upload_WatchCts(std::int32_t secondBaudRate);

// Closes UploadState.imageFile (and the descriptor it wraps) and sets it to null.
void fw_upload_CloseAll();
