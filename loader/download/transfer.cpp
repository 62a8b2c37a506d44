#include "download/transfer.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "state/run_result.h"
#include "state/upload_state.h"
#include "protocol/header_sync.h"
#include "protocol/length_request.h"
#include "protocol/offset_request.h"
#include "protocol/retry_point.h"
#include "trace/trace.h"

namespace {

constexpr std::uint32_t HEADER_WAIT_MS = 20000;
constexpr std::uint32_t CLEARED_BYTES = 65535;  // 65535, not the whole 65536
constexpr std::uint32_t CMD_END = 7;
constexpr std::uint32_t CMD_MORE_A = 4;
constexpr std::uint32_t CMD_MORE_B = 6;
constexpr std::uint16_t ERR_RESTART = 0x80;
constexpr std::uint16_t ERR_RESEND = 0x04;

// The readers may unwind only while this pass's catcher is on the stack.
struct ArmedRetryPoint {
  ArmedRetryPoint() { fw_upload_ArmRetryPoint(); }
  ~ArmedRetryPoint() { fw_upload_DisarmRetryPoint(); }
  ArmedRetryPoint(const ArmedRetryPoint&) = delete;
  ArmedRetryPoint& operator=(const ArmedRetryPoint&) = delete;
};

// -1 until PrintProgress first looks; then whether standard output is a terminal.
int progressOnTerminal = -1;

// Progress for a log (fw_upload_ProgressInLines): of the lines the terminal gets, those at
// least a second apart, each ending in a newline, and always the last one. A line not due yet
// is held back until the next one replaces it or the transfer ends.
constexpr std::uint64_t PROGRESS_LINE_GAP_MS = 1000;
struct ProgressLog {
  bool on = false;
  bool printedOne = false;
  std::uint64_t printedAtMs = 0;
  bool held = false;
  std::uint32_t heldSent = 0;
};
ProgressLog progressLog;

// `end`: a carriage return on a terminal, which rewrites the line in place; a newline in a log.
void PrintProgressLine(std::uint32_t sent, char end) {
  std::printf("File downloaded: %8u:%8ld%c", static_cast<unsigned>(sent), static_cast<long>(UploadState.imageSize), end);
}

// Flushed at once on a terminal: the line ends in a carriage return, so line buffering would
// only show it at the next newline, after the download. Into a pipe or a file the lines go in
// the ordinary buffered way: a write for every block would sit between the acknowledgement of
// the chip's request for the next header and that header, where it stretches every block. A
// log's lines end in a newline, so each is written as printed, at most once a second.
void PrintProgress() {
  if (progressLog.on) {
    const std::uint64_t nowMs = ComServices.NowMs();
    if (progressLog.printedOne && nowMs - progressLog.printedAtMs < PROGRESS_LINE_GAP_MS) {
      progressLog.held = true;
      progressLog.heldSent = UploadState.bytesSent;
      return;
    }
    progressLog.printedOne = true;
    progressLog.printedAtMs = nowMs;
    progressLog.held = false;
    PrintProgressLine(UploadState.bytesSent, '\n');
    return;
  }
  PrintProgressLine(UploadState.bytesSent, '\r');
  if (progressOnTerminal < 0) progressOnTerminal = isatty(fileno(stdout)) ? 1 : 0;
  if (progressOnTerminal == 1) std::fflush(stdout);
}

void PrintSilence() {
  fw_upload_EndProgress();
  trace::TransferSilent();
  std::printf("\n0xa5,0xaa,0xab or 0xa7 is not received in %d ms\n", static_cast<int>(HEADER_WAIT_MS));
}

// Serves the image block by block until the chip asks for 0 bytes where 0 is expected. A block
// is served straight from the image: its first n bytes (the count the chip asked for at its
// start, normally the 16-byte header) and then its payload lie there back to back, so a block of
// any size the format allows goes out whole. Only what lies past the image's end goes out as
// zeros. The block start is kept within imageSize, so nothing outside imageBuffer is read.
std::int32_t TransferLengthRequested(const std::uint8_t* imageBuffer) {
  std::uint16_t requested = fw_upload_ReadLengthRequest(UploadState.imageFile);
  const std::int64_t imageSize = UploadState.imageSize;
  for (;;) {
    UploadState.endBlock = 0;
    UploadState.moreData = 0;

    std::uint32_t start = UploadState.bytesSent;
    if (start > imageSize) start = static_cast<std::uint32_t>(imageSize);
    if (start + static_cast<std::int64_t>(requested) > imageSize) {
      requested = static_cast<std::uint16_t>(imageSize - start);
    }
    const std::uint8_t* const block = imageBuffer + start;
    // The header fields as far as the first n bytes hold them; the rest reads as 0.
    const auto headerByte = [&](std::uint32_t i) -> std::uint32_t { return i < requested ? block[i] : 0; };
    start += requested;

    std::uint32_t blockBytes = requested;  // what the block sender may take from `block`
    const std::uint32_t command = headerByte(0) | headerByte(1) << 8 | headerByte(2) << 16 | headerByte(3) << 24;
    if (command == CMD_END) {
      UploadState.endBlock = 1;
    } else {
      const std::uint32_t payloadLength = headerByte(8) | headerByte(9) << 8;
      const std::int64_t left = imageSize - start;
      blockBytes += payloadLength > left ? static_cast<std::uint32_t>(left) : payloadLength;
      start = payloadLength > left ? static_cast<std::uint32_t>(imageSize) : start + payloadLength;
      if (start < imageSize && (command == CMD_MORE_A || command == CMD_MORE_B)) UploadState.moreData = 1;
    }
    UploadState.bytesSent = start;
    if (fw_upload_Tracing()) {
      trace::Block(static_cast<long long>(block - imageBuffer), command,
                          headerByte(4) | headerByte(5) << 8 | headerByte(6) << 16 | headerByte(7) << 24,
                          headerByte(8) | headerByte(9) << 8 | headerByte(10) << 16 | headerByte(11) << 24,
                          headerByte(12), headerByte(13), headerByte(14), headerByte(15), blockBytes,
                          UploadState.endBlock != 0   ? "end block: its header alone"
                          : UploadState.moreData != 0 ? "more data follows: complete once its header is out"
                                                      : "header, then payload");
    }

    requested = fw_upload_SendBlock(requested, block, blockBytes, 0);
    if (requested == SEND_BLOCK_CHIP_SILENT) {
      PrintSilence();
      return RESULT_CHIP_SILENT;
    }
    PrintProgress();
    if (requested == 0) {
      trace::TransferEnds();
      return RESULT_OK;
    }
  }
}

// Chip restarts the transfer: offsets count again from just after bootBlock.
void RestartTransfer() {
  trace::Restart();
  UploadState.switchConsumed = 0;
  UploadState.lastServedOffset = 0xffff;
  UploadState.lastServedLength = 0;
  UploadState.bytesSent = 0;
}

// Copies the requested range into transferBuf. Chip offsets that map before the image start or
// past its end read as zeros; nothing outside imageBuffer is read.
void StageRange(const std::uint8_t* imageBuffer) {
  std::memset(UploadState.transferBuf, 0, CLEARED_BYTES);
  const std::int64_t first = static_cast<std::int64_t>(UploadState.reqOffset) - UploadState.offsetBias -
                             UploadState.switchConsumed;
  const std::int64_t end = first + UploadState.reqLength;
  const std::int64_t from = first > 0 ? first : 0;
  const std::int64_t to = end < UploadState.imageSize ? end : UploadState.imageSize;
  if (from < to) {
    std::memcpy(UploadState.transferBuf + (from - first), imageBuffer + from, static_cast<std::size_t>(to - from));
  }
  if (fw_upload_Tracing()) {
    trace::Range(UploadState.reqOffset, static_cast<long long>(first), UploadState.reqLength,
                        static_cast<long long>(from < to ? to - from : 0));
  }
  UploadState.bytesSent = static_cast<std::uint32_t>(end);
}

// One request of the offset protocol. Returns true when the chip has ended the download.
bool ServeOffsetRequest(const std::uint8_t* imageBuffer) {
  if (fw_upload_ReadRequest(0)) {
    const std::uint16_t length = UploadState.reqLength;
    const std::uint16_t error = UploadState.reqError;
    if (length == 0) {
      if (error == 0) {
        trace::TransferEnds();
        fw_upload_SendReply(REPLY_ACK);
        return true;
      }
      if (error & ERR_RESTART) {
        fw_upload_SendReply(REPLY_ACK);
        RestartTransfer();
      } else if (error & ERR_RESEND) {
        fw_upload_SendReply(REPLY_NAK);
      } else {
        std::puts("\nNon-empty terminating else statement");
      }
    } else if (error != 0) {
      ComServices.ComFlushInput(UploadState.portFd);
      fw_upload_SendReply(REPLY_NAK);
      if (error & ERR_RESTART) RestartTransfer();
    } else {
      fw_upload_SendReply(REPLY_ACK);
      // A repeated request gets what was sent before, without going back to the image; the same
      // offset with another length is a new range, staged from the image like any other.
      if (UploadState.reqOffset != UploadState.lastServedOffset || length != UploadState.lastServedLength) {
        StageRange(imageBuffer);
      } else {
        trace::RangeAgain(UploadState.reqOffset);
      }
      ComServices.ComWriteBytes(UploadState.portFd, UploadState.transferBuf, length);
      UploadState.lastServedOffset = UploadState.reqOffset;
      UploadState.lastServedLength = length;
    }
  }
  PrintProgress();
  return false;
}

std::int32_t ServeRequests(const std::uint8_t* imageBuffer, bool skipFirstHeaderWait) {
  bool waitForHeader = !skipFirstHeaderWait;
  for (;;) {
    if (waitForHeader && !fw_upload_AwaitHeader(HEADER_WAIT_MS)) {
      PrintSilence();
      return RESULT_CHIP_SILENT;
    }
    waitForHeader = true;  // every pass after the first, unwound or not
    try {
      const ArmedRetryPoint armed;
      if (UploadState.protocolMode == MODE_LENGTH_REQUEST) return TransferLengthRequested(imageBuffer);
      if (ServeOffsetRequest(imageBuffer)) return RESULT_OK;
    } catch (const RetryUnwind&) {
      // A reader abandoned the pass; nothing is reset and the next pass waits for a header.
      trace::PassAbandoned();
    }
  }
}

}  // namespace

std::int32_t fw_upload_TransferImage(const std::uint8_t* imageBuffer, bool skipFirstHeaderWait) {
  progressLog = ProgressLog{progressLog.on};
  const std::int32_t result = ServeRequests(imageBuffer, skipFirstHeaderWait);
  fw_upload_EndProgress();
  return result;
}

void fw_upload_ProgressInLines(bool on) { progressLog.on = on; }

void fw_upload_EndProgress() {
  if (!progressLog.held) return;
  progressLog.held = false;
  PrintProgressLine(progressLog.heldSent, '\n');
}
