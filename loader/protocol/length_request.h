// The length-request exchange: the chip asks for byte counts, the loader acknowledges (0x5A) or
// rejects (0xBF) and sends a block's header and payload as asked.
#pragma once

#include <cstdint>
#include <cstdio>

constexpr std::uint8_t LENGTH_ACK = 0x5A;
constexpr std::uint8_t LENGTH_NAK = 0xBF;
constexpr std::uint32_t ACK_FRAME_SIZE = 5;
// Longest wait for the chip's next request within a block exchange, as for a header byte.
constexpr std::uint32_t REQUEST_WAIT_MS = 20000;
// fw_upload_SendBlock's result when the chip sent no request for REQUEST_WAIT_MS.
constexpr std::uint16_t SEND_BLOCK_CHIP_SILENT = 0xFFFF;

// Reads the count and complement that follow the header byte in lastHeaderByte.
// - Valid pair after a byte other than 0xA5/0xAA: returns the count, sends nothing.
// - Valid pair after 0xA5: sends 0x5A, returns the count.
// - Valid pair after 0xAA: sends 0x5A, then throws RetryUnwind when `imageFile` is non-null and
//   the retry point is armed (retry_point.h); otherwise returns 0.
// - Pair that disagrees: sends 0xBF, then throws RetryUnwind when `imageFile` is non-null and the
//   retry point is armed; otherwise returns 0.
// Only whether `imageFile` is null matters; the baud-rate switch passes null.
std::uint16_t fw_upload_ReadLengthRequest(std::FILE* imageFile);

// Reads the next frame into frame[0..4]: skips bytes up to 0xA5 (1 ms pause after each), then reads
// the four bytes after it. Every byte read is also stored in lastHeaderByte. Does not check the
// frame. Returns false, with frame[0] untouched, when no 0xA5 came within REQUEST_WAIT_MS: a chip
// that falls silent in the middle of a transfer is not waited for without end.
bool fw_upload_ReadAckFrame(std::uint8_t* frame);

// Serves one block: `block` is its 16-byte BlockHeader followed by its payload (payload length =
// low 16 bits of the header's length field). Only block[0 .. blockSize-1] is ever read; any part
// of a header or payload the chip asks for beyond `blockSize` goes out as zero bytes, so the chip
// always receives the count it asked for. `requested` is the count the chip has just asked for
// (already acknowledged). Reads the chip's following requests itself (ackFrame, ackResync,
// payloadPending) and reads endBlock and moreData, which the caller sets before every call.
// `singleShot` nonzero: returns 0 as soon as the payload has gone out once.
// Returns 16 when the chip asks for the next block's header (acknowledged, not served), 0 when the
// exchange is over, SEND_BLOCK_CHIP_SILENT when the chip sent no request for REQUEST_WAIT_MS.
// Never throws.
std::uint16_t fw_upload_SendBlock(std::uint16_t requested, const std::uint8_t* block,
                                  std::uint32_t blockSize, std::uint8_t singleShot);
