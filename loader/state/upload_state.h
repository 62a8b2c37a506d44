// The process-wide state record of tarnstep and the table of platform services.
//
// Every port, clock and sleep operation of the loader goes through ComServices, so tests can
// install a scripted port and a virtual clock. UploadState holds all run state; tests reset it
// with `UploadState = UploadStateRecord{};`.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdio>
#include <type_traits>

static_assert(std::endian::native == std::endian::little,
              "frames are kept in UploadState exactly as their bytes arrive (least significant first)");

// Returned by a failed port open; any handle above PORT_HANDLE_MAX means no port is open.
constexpr std::int32_t INVALID_PORT = 1000001;
constexpr std::int32_t PORT_HANDLE_MAX = 1000000;

// Kept in a u8 field, hence unscoped.
enum ProtocolMode : std::uint8_t { MODE_LENGTH_REQUEST = 0, MODE_OFFSET_REQUEST = 2 };

// The 16-byte header of every image block and of the loader's own command blocks. The three
// words are little-endian on the wire (as in memory here); the CRC-32 of the first 12 bytes is
// stored most significant byte first.
struct BlockHeader {
  std::uint32_t command;
  std::uint32_t address;
  std::uint32_t length;  // low 16 bits: payload length
  std::uint8_t crc[4];
};
static_assert(sizeof(BlockHeader) == 16);

constexpr std::uint32_t TRANSFER_BUF_SIZE = 65536;

// The chip's offsets and the loader's counters are 32-bit: an image past this would wrap.
constexpr std::uint64_t IMAGE_SIZE_MAX = 0xFFFFFFFFu;

struct UploadStateRecord {
  // Fields with an initial value.
  std::uint8_t lastHeaderByte = 0xff;
  BlockHeader switchHeader = {5, 0, 44, {0x77, 0xdb, 0xfd, 0xe0}};
  std::uint32_t lastServedOffset = 0xffff;
  BlockHeader bootBlock = {7, 0x70, 0, {0x5b, 0x88, 0xf8, 0xba}};

  // Fields that start at zero.
  std::uint8_t protocolMode = MODE_LENGTH_REQUEST;
  std::uint8_t modeLatched = 0;
  std::int32_t portFd = 0;
  std::FILE* imageFile = nullptr;
  std::int64_t imageSize = 0;
  std::uint32_t bytesSent = 0;
  std::uint8_t transferBuf[TRANSFER_BUF_SIZE] = {};  // offset protocol: the range served last
  std::uint8_t crc8Table[256] = {};
  std::int32_t crc8Ready = 0;
  std::uint64_t crc32Table[256] = {};
  std::uint16_t reqLength = 0;
  std::uint32_t reqOffset = 0;
  std::uint16_t reqError = 0;
  std::uint8_t reqCrc8 = 0;
  std::uint8_t replyCode = 0;     // with replyOffset: the 5-byte image a NAK's CRC-8 covers
  std::uint32_t replyOffset = 0;
  std::uint32_t offsetBias = 0;
  std::uint32_t switchConsumed = 0;
  std::uint8_t ackFrame[5] = {};
  std::uint8_t payloadPending = 0;
  std::uint8_t ackResync = 0;
  std::uint8_t endBlock = 0;
  std::uint8_t moreData = 0;
  // Offset protocol: the length staged in transferBuf for lastServedOffset. A repeat of that
  // offset is resent from transferBuf only when it asks for this length again.
  std::uint16_t lastServedLength = 0;
  // The errno of the image's failed positioning, allocation or read (0: the read came up short),
  // so that the refusal can name the system's reason.
  std::int32_t imageErrno = 0;
};
static_assert(std::is_trivially_destructible_v<UploadStateRecord>);

extern UploadStateRecord UploadState;

// Twelve slots, filled once by the program entry (fw_upload_InstallLinuxServices) or by a test's fakes.
struct ComServiceTable {
  std::uint64_t (*NowMs)();
  std::int32_t (*SleepMs)(std::uint32_t ms);
  std::int32_t (*ComOpenPort)(const char* portName, std::int32_t baudRate, std::int32_t arg0,
                              std::int32_t arg1, std::int32_t arg2, std::uint8_t flowControl);
  std::int32_t (*ComClosePort)(std::int32_t portFd);
  std::int32_t (*ComReadChar)(std::int32_t portFd);
  std::int32_t (*ComReadChars)(std::int32_t portFd, std::uint8_t* dest, std::int32_t count);
  std::int32_t (*ComPendingBytes)(std::int32_t portFd);
  std::int32_t (*ComFlushInput)(std::int32_t portFd);
  std::int32_t (*ComWriteByte)(std::int32_t portFd, std::uint8_t byte);
  std::int32_t (*ComWriteBytes)(std::int32_t portFd, const std::uint8_t* src, std::uint32_t count);
  std::int32_t (*ComCtsHigh)(std::int32_t portFd);
  // ComCtsHigh's answer after waiting up to timeoutMs for CTS to be asserted: 0 as soon as it is
  // (or was, however briefly), 1 when the time passed without it.
  std::int32_t (*ComWaitCts)(std::int32_t portFd, std::uint32_t timeoutMs);
};

extern ComServiceTable ComServices;
