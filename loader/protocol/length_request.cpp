#include "protocol/length_request.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "state/upload_state.h"
#include "protocol/checksum.h"
#include "protocol/padded_write.h"
#include "protocol/retry_point.h"
#include "trace/trace.h"

namespace {

constexpr std::uint32_t HEADER_SIZE = 16;
// How long to poll for the rest of a frame after its 0xA5 before reading it anyway; each of the
// four reads then waits on its own, so a chip that stops mid-frame cannot pin the loop forever.
constexpr std::uint64_t FRAME_REST_POLL_MS = 2000;

std::uint16_t FrameCount(const std::uint8_t* frame) {
  return static_cast<std::uint16_t>(frame[1] | (frame[2] << 8));
}

// The pending estimate only ever goes down; keep it from wrapping on an endless stream of junk.
std::int32_t LessOneFrame(std::int32_t estimate) {
  return estimate > INT_MIN + static_cast<std::int32_t>(ACK_FRAME_SIZE)
             ? estimate - static_cast<std::int32_t>(ACK_FRAME_SIZE)
             : estimate;
}

// Writes `count` bytes of the block starting at `offset`; whatever lies past `blockSize` goes out
// as zeros so the chip still receives the count it asked for.
void SendPiece(const std::uint8_t* block, std::uint32_t blockSize, std::uint32_t offset, std::uint32_t count) {
  if (fw_upload_Tracing()) {
    trace::BlockPiece(offset == 0 ? "header" : "payload", offset, count);
  }
  if (offset >= blockSize) {
    fw_upload_WriteZeroPadded(block, 0, count);
  } else {
    fw_upload_WriteZeroPadded(block + offset, blockSize - offset, count);
  }
}

// Low 16 bits of the header's length field; header bytes missing from the block count as 0.
std::uint16_t PayloadLength(const std::uint8_t* block, std::uint32_t blockSize) {
  const std::uint8_t low = blockSize > 8 ? block[8] : 0;
  const std::uint8_t high = blockSize > 9 ? block[9] : 0;
  return static_cast<std::uint16_t>(low | (high << 8));
}

std::uint16_t Acknowledge() {
  if (fw_upload_Tracing()) {
    trace::LengthAck(FrameCount(UploadState.ackFrame),
                        UploadState.ackResync != 0 ? " (found by resynchronising)" : "");
  }
  ComServices.ComWriteByte(UploadState.portFd, LENGTH_ACK);
  return FrameCount(UploadState.ackFrame);
}

void TraceLengthRequest(const std::uint8_t* frame) {
  if (!fw_upload_Tracing()) return;
  std::uint16_t count = 0;
  const bool valid = fw_upload_IsComplementPair(&count, frame);
  char hex[32];
  trace::LengthRequest(fw_upload_TraceHex(hex, frame, ACK_FRAME_SIZE, ACK_FRAME_SIZE),
                      FrameCount(frame), static_cast<unsigned>(frame[3] | (frame[4] << 8)), valid ? "valid" : "damaged");
}

// Several requests were queued: skip to a recent one rather than answering each in turn.
// False when the chip fell silent.
bool Drain(std::int32_t estimate, std::uint16_t* served) {
  estimate = LessOneFrame(estimate);
  bool takeFirst = false;
  std::uint8_t scratch[ACK_FRAME_SIZE];
  std::uint16_t count = 0;
  for (;;) {
    std::memset(scratch, 0, sizeof scratch);
    if (!fw_upload_ReadAckFrame(scratch)) return false;
    estimate = LessOneFrame(estimate);
    if (fw_upload_IsComplementPair(&count, scratch)) {
      if (!takeFirst && estimate > 5) continue;  // a newer request is still queued
      break;
    }
    std::uint32_t m = 0;
    for (std::uint8_t byte : scratch) m += byte == 0xA5 ? 1 : 0;
    if (m == ACK_FRAME_SIZE) {  // a run of 0xA5 filler: take the next valid frame
      takeFirst = true;
      continue;
    }
    // Realign: keep the first m bytes, read the rest afresh.
    for (std::uint32_t i = m; i < ACK_FRAME_SIZE; ++i) {
      scratch[i] = static_cast<std::uint8_t>(ComServices.ComReadChar(UploadState.portFd));
    }
    if (fw_upload_IsComplementPair(&count, scratch)) break;
    takeFirst = true;
  }
  // The frame that passed the check, found either way, is the one served.
  std::memcpy(UploadState.ackFrame, scratch, sizeof scratch);
  UploadState.ackResync = 1;
  *served = Acknowledge();
  return true;
}

// Reads the chip's next request, resynchronising over damaged or queued frames, acknowledges it
// and stores its count in *served. False when the chip fell silent.
bool ReadStep(std::uint16_t payloadLength, std::uint16_t* served) {
  std::memset(UploadState.ackFrame, 0, sizeof UploadState.ackFrame);
  std::int32_t estimate = ComServices.ComPendingBytes(UploadState.portFd);
  if (estimate > 0 && fw_upload_Tracing()) trace::Waiting(estimate);
  if (!fw_upload_ReadAckFrame(UploadState.ackFrame)) return false;
  std::uint16_t count = 0;
  if (fw_upload_IsComplementPair(&count, UploadState.ackFrame)) {
    if (estimate > 5) return Drain(estimate, served);
    UploadState.ackResync = (count == 16 || count == payloadLength) ? 0 : 1;
    *served = Acknowledge();
    return true;
  }
  // A damaged frame is never answered: read on until a valid one comes. This holds for a block
  // without payload too, so the exchange cannot stall on one bad frame.
  do {
    if (!fw_upload_ReadAckFrame(UploadState.ackFrame)) return false;
    estimate = LessOneFrame(estimate);
  } while (!fw_upload_IsComplementPair(&count, UploadState.ackFrame));
  if (estimate > 5) return Drain(estimate, served);
  UploadState.ackResync = 1;
  *served = Acknowledge();
  return true;
}

}  // namespace

std::uint16_t fw_upload_ReadLengthRequest(std::FILE* imageFile) {
  const std::int32_t fd = UploadState.portFd;
  std::uint8_t frame[ACK_FRAME_SIZE] = {UploadState.lastHeaderByte, 0, 0, 0, 0};
  ComServices.ComReadChars(fd, frame + 1, 2);
  ComServices.ComReadChars(fd, frame + 3, 2);
  // Only the transfer loop has a catcher for the unwind; everywhere else the call reports 0.
  const bool mayUnwind = imageFile != nullptr && fw_upload_RetryPointArmed();
  std::uint16_t count = 0;
  TraceLengthRequest(frame);
  if (fw_upload_IsComplementPair(&count, frame)) {
    if (frame[0] != 0xA5 && frame[0] != 0xAA) return count;
    if (fw_upload_Tracing()) trace::LengthAck(count, "");
    ComServices.ComWriteByte(fd, LENGTH_ACK);
    if (frame[0] == 0xAA) {
      if (mayUnwind) {
        trace::UnwindAa();
        throw RetryUnwind{};
      }
      return 0;
    }
    return count;
  }
  if (fw_upload_Tracing()) trace::LengthNak();
  ComServices.ComWriteByte(fd, LENGTH_NAK);
  if (mayUnwind) {
    trace::UnwindDamaged();
    throw RetryUnwind{};
  }
  return 0;
}

bool fw_upload_ReadAckFrame(std::uint8_t* frame) {
  const std::int32_t fd = UploadState.portFd;
  const std::uint64_t waitStart = ComServices.NowMs();
  for (;;) {
    UploadState.lastHeaderByte = static_cast<std::uint8_t>(ComServices.ComReadChar(fd));
    if (UploadState.lastHeaderByte == 0xA5) break;
    if (ComServices.NowMs() - waitStart > REQUEST_WAIT_MS) {  // as the header wait: strictly greater
      if (fw_upload_Tracing()) trace::NoLengthRequest(REQUEST_WAIT_MS);
      return false;
    }
    ComServices.SleepMs(1);
  }
  frame[0] = 0xA5;
  const std::uint64_t start = ComServices.NowMs();
  while (ComServices.ComPendingBytes(fd) == 0 && ComServices.NowMs() - start <= FRAME_REST_POLL_MS) {
  }
  for (std::uint32_t i = 1; i < ACK_FRAME_SIZE; ++i) {
    frame[i] = static_cast<std::uint8_t>(ComServices.ComReadChar(fd));
    UploadState.lastHeaderByte = frame[i];
  }
  TraceLengthRequest(frame);
  return true;
}

std::uint16_t fw_upload_SendBlock(std::uint16_t requested, const std::uint8_t* block,
                                  std::uint32_t blockSize, std::uint8_t singleShot) {
  const std::uint16_t payloadLength = PayloadLength(block, blockSize);
  std::uint16_t expected = 16;
  bool payloadSent = false;  // also set once a header that completes the block on its own is out
  std::uint16_t r = requested;
  for (;;) {
    if (r == expected) {
      if (r == 16 && UploadState.payloadPending == 1) {
        SendPiece(block, blockSize, HEADER_SIZE, 16);
        UploadState.payloadPending = 0;
        if (singleShot != 0) return 0;
        payloadSent = true;
        expected = 16;
      } else if (r == 16 && payloadSent && UploadState.ackResync != 1) {
        return 16;
      } else if (r == 16) {
        SendPiece(block, blockSize, 0, HEADER_SIZE);
        if (UploadState.endBlock == 1 || UploadState.moreData == 1) {
          payloadSent = true;
          expected = 16;
        } else {
          payloadSent = false;
          expected = payloadLength;
          if (payloadLength == 16) UploadState.payloadPending = 1;
        }
      } else if (r == 0) {
        return 0;
      } else {
        SendPiece(block, blockSize, HEADER_SIZE, r);
        UploadState.payloadPending = 0;
        if (singleShot != 0) return 0;
        payloadSent = true;
        expected = 16;
      }
    } else if (r % 2 == 0) {
      if (r == 16) {
        SendPiece(block, blockSize, 0, HEADER_SIZE);
        payloadSent = false;
        expected = payloadLength;
      } else {
        if (fw_upload_Tracing()) trace::UnfitRequest(r);
        std::puts("\nNon-empty else statement");
      }
    } else if (r == 17) {
      SendPiece(block, blockSize, 0, HEADER_SIZE);
      payloadSent = false;
      expected = payloadLength;
    } else if (r == payloadLength + 1) {
      SendPiece(block, blockSize, HEADER_SIZE, payloadLength);
      payloadSent = true;
      expected = 16;
    } else {
      if (fw_upload_Tracing()) trace::UnfitRequest(r);
      std::puts("\nNon-empty terminating else statement");
    }
    if (!ReadStep(payloadLength, &r)) {
      UploadState.payloadPending = 0;
      return SEND_BLOCK_CHIP_SILENT;
    }
  }
}
