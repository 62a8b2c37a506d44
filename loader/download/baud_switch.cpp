#include "download/baud_switch.h"

#include <cstdio>
#include <cstring>

#include "state/run_result.h"
#include "state/upload_state.h"
#include "protocol/checksum.h"
#include "protocol/header_sync.h"
#include "protocol/length_request.h"
#include "protocol/offset_request.h"
#include "protocol/padded_write.h"
#include "trace/trace.h"

namespace {

constexpr std::uint32_t PROOF_WAIT_MS = 20000;
constexpr std::uint32_t SWITCH_PAYLOAD_SIZE = 52;
constexpr std::uint32_t SWITCH_PAIR_BYTES = 48;

// Six register writes (address, value) that set the chip's UART to the new rate; only the first
// two values depend on the rate.
struct RegisterPair {
  std::uint32_t address;
  std::uint32_t value;
};

std::uint8_t switchPayload[SWITCH_PAYLOAD_SIZE];
// switchHeader followed by switchPayload: the block form the length-request protocol serves.
std::uint8_t switchBlock[sizeof(BlockHeader) + SWITCH_PAYLOAD_SIZE];

enum SwitchState { SWITCH_START, SWITCH_WAIT, SWITCH_REQUEST, SWITCH_SERVE, SWITCH_DONE, SWITCH_ABANDONED, SWITCH_FAILED };

void PutLe32(std::uint8_t* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void PutBe32(std::uint8_t* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

std::uint32_t Crc32Of(const void* bytes, std::uint32_t count) {
  return static_cast<std::uint32_t>(fw_upload_Crc32Update(0, static_cast<const std::uint8_t*>(bytes), count));
}

void BuildSwitchCommand(std::uint32_t rateValue, std::uint32_t rateDivisor) {
  const RegisterPair pairs[6] = {
      {0x7F00008F, rateValue}, {0x7F000090, rateDivisor}, {0x7F000091, 0x22},
      {0x7F000092, 0x01},      {0x7F000093, 0xC7},        {0x7F000094, 0xC7},
  };
  fw_upload_Crc32Table();
  for (int i = 0; i < 6; ++i) {
    PutLe32(switchPayload + 8 * i, pairs[i].address);
    PutLe32(switchPayload + 8 * i + 4, pairs[i].value);
  }
  PutBe32(switchPayload + SWITCH_PAIR_BYTES, Crc32Of(switchPayload, SWITCH_PAIR_BYTES));

  BlockHeader& header = UploadState.switchHeader;
  header.length = SWITCH_PAYLOAD_SIZE;
  PutBe32(header.crc, Crc32Of(&header, 12));

  std::memcpy(switchBlock, &header, sizeof(BlockHeader));
  std::memcpy(switchBlock + sizeof(BlockHeader), switchPayload, SWITCH_PAYLOAD_SIZE);
}

// Closes the port and opens it again; true when the new handle is usable.
bool Reopen(const char* comPort, std::int32_t rate, std::uint8_t flowControl) {
  trace::SwitchReopening(rate, flowControl != 0 ? "on" : "off");
  ComServices.ComClosePort(UploadState.portFd);
  UploadState.portFd = ComServices.ComOpenPort(comPort, rate, 0, 1, 8, flowControl);
  return UploadState.portFd <= PORT_HANDLE_MAX;
}

// One switch: its arguments and the two flags that steer the header waits.
struct SwitchRun {
  const char* comPort;
  std::int32_t baudRate;
  std::int32_t secondBaudRate;
  bool switched = false;  // the command is out and the port reopened at the second rate
  bool fellBack = false;  // the port has been reopened at the first rate after silence at the second
};

// The command has gone out whole: the port moves to the second rate, with flow control. A
// reopening that fails leaves no port to wait on, so the switch fails at once.
SwitchState MoveToSecondRate(SwitchRun& run) {
  if (!Reopen(run.comPort, run.secondBaudRate, 1)) return SWITCH_ABANDONED;
  run.switched = true;
  return SWITCH_WAIT;
}

SwitchState Wait(SwitchRun& run) {
  // Before any switch or fallback the chip may take as long as it likes at the first rate.
  if (fw_upload_AwaitHeader(run.switched || run.fellBack ? PROOF_WAIT_MS : 0)) {
    return run.switched ? SWITCH_DONE : SWITCH_REQUEST;
  }
  if (run.fellBack) return SWITCH_FAILED;
  trace::SwitchFallback(run.secondBaudRate, run.baudRate);
  if (!Reopen(run.comPort, run.baudRate, 0)) return SWITCH_ABANDONED;
  run.fellBack = true;
  run.switched = false;
  return SWITCH_WAIT;
}

// The length-request protocol: a request for 16 bytes gets the command as one block, header now
// and payload on the chip's next request; any other count the 52 payload bytes at once.
SwitchState ServeLengthRequest(SwitchRun& run) {
  const std::uint16_t count = fw_upload_ReadLengthRequest(nullptr);
  if (count == 0) return SWITCH_WAIT;
  if (count == sizeof(BlockHeader)) {
    UploadState.endBlock = 0;  // a header with its payload, served in one call
    UploadState.moreData = 0;
    if (fw_upload_Tracing()) {
      char hex[3 * sizeof switchBlock + 4];
      trace::SwitchBlock(fw_upload_TraceHex(hex, switchBlock, sizeof switchBlock, sizeof switchBlock));
    }
    if (fw_upload_SendBlock(count, switchBlock, sizeof(switchBlock), 1) == SEND_BLOCK_CHIP_SILENT) {
      // The payload never went out: wait for the chip at the first rate again.
      trace::SwitchSilentBeforePayload();
      return SWITCH_WAIT;
    }
    return MoveToSecondRate(run);
  }
  // Exactly the 52 payload bytes, whatever the count.
  if (fw_upload_Tracing()) {
    char hex[3 * SWITCH_PAYLOAD_SIZE + 4];
    trace::SwitchPayloadRequested(count,
                        fw_upload_TraceHex(hex, switchPayload, SWITCH_PAYLOAD_SIZE, SWITCH_PAYLOAD_SIZE));
  }
  ComServices.ComWriteBytes(UploadState.portFd, switchPayload, SWITCH_PAYLOAD_SIZE);
  return MoveToSecondRate(run);
}

SwitchState Request(SwitchRun& run) {
  if (UploadState.protocolMode == MODE_LENGTH_REQUEST) return ServeLengthRequest(run);
  return fw_upload_ReadRequest(run.secondBaudRate) ? SWITCH_SERVE : SWITCH_WAIT;
}

// A data request of the offset-request protocol, acted on once whatever its outcome.
SwitchState Serve(SwitchRun& run) {
  if (UploadState.reqLength == 0 || UploadState.lastHeaderByte != 0xa7) return SWITCH_WAIT;
  if (UploadState.reqError != 0) {
    ComServices.ComFlushInput(UploadState.portFd);
    fw_upload_SendReply(REPLY_NAK);
    return SWITCH_WAIT;
  }
  if (UploadState.reqLength == sizeof(BlockHeader)) {
    trace::SwitchHeader();
    fw_upload_SendReply(REPLY_ACK);
    ComServices.ComWriteBytes(UploadState.portFd, reinterpret_cast<const std::uint8_t*>(&UploadState.switchHeader),
                              sizeof(BlockHeader));
    return SWITCH_WAIT;
  }
  if (fw_upload_Tracing()) {
    char hex[3 * SWITCH_PAYLOAD_SIZE + 4];
    trace::SwitchPayload(UploadState.reqLength,
                        fw_upload_TraceHex(hex, switchPayload, SWITCH_PAYLOAD_SIZE, SWITCH_PAYLOAD_SIZE));
  }
  fw_upload_SendReply(REPLY_ACK);
  fw_upload_WriteZeroPadded(switchPayload, SWITCH_PAYLOAD_SIZE, UploadState.reqLength);
  return MoveToSecondRate(run);
}

}  // namespace

std::int32_t fw_upload_SwitchBaudRate(const char* comPort, std::int32_t baudRate, std::int32_t secondBaudRate,
                                      bool requestPending) {
  if (secondBaudRate == 115200) {
    BuildSwitchCommand(7730941, 16);
  } else if (secondBaudRate == 3000000) {
    BuildSwitchCommand(12582912, 1);
  } else {
    std::printf("\nSecond baud rate %d is not support\n", secondBaudRate);
    std::printf("\nTarnstep only supports the baud rate as");
    std::printf(" %d ", 115200);
    std::printf(" %d ", 3000000);
    std::printf("\n");
    return RESULT_SWITCH_FAILED;
  }

  trace::SwitchStart(secondBaudRate,
                      baudRate);
  SwitchRun run{comPort, baudRate, secondBaudRate};
  SwitchState state = SWITCH_START;
  for (;;) {
    switch (state) {
      case SWITCH_START:
        state = requestPending ? SWITCH_SERVE : SWITCH_WAIT;
        break;
      case SWITCH_WAIT:
        state = Wait(run);
        break;
      case SWITCH_REQUEST:
        state = Request(run);
        break;
      case SWITCH_SERVE:
        state = Serve(run);
        break;
      case SWITCH_DONE:
        // The chip counts the command block among its offsets.
        if (UploadState.protocolMode == MODE_OFFSET_REQUEST) {
          UploadState.switchConsumed = UploadState.reqLength + static_cast<std::uint32_t>(sizeof(BlockHeader));
        }
        trace::SwitchDone(secondBaudRate,
                            run.fellBack ? ", on the second try after the fallback" : "");
        return RESULT_OK;
      case SWITCH_ABANDONED:
        // No port to go on with: waiting out every time-out on it would end the same way, later.
        trace::SwitchAbandoned();
        return RESULT_SWITCH_FAILED;
      case SWITCH_FAILED:
        trace::SwitchFailed();
        std::puts("\n0xa5 or 0xaa is not received after changing baud rate in 2s.");
        return RESULT_SWITCH_FAILED;
    }
  }
}
