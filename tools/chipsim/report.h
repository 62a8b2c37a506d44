// What the chip saw of one download.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "chipsim/faults.h"
#include "chipsim/pacer.h"

namespace chipsim {

struct AppliedFault {
  Fault fault = Fault::kCount;
  // Index of the image block (in image order) at which it was applied, counted over the blocks
  // received since the last restart; -1 outside the image (synchronisation, switch).
  int block = -1;
};

struct BlockRecord {
  std::uint64_t chipOffset = 0;  // offset-request protocol: where the chip asked for the header
  std::uint32_t command = 0;
  std::uint32_t address = 0;
  std::uint16_t payloadLength = 0;
  bool fromLoader = false;       // the loader's own boot block or switch command, not image data
};

struct Report {
  bool lineReady = false;        // the loader opened the line raw at the first rate
  bool markerSeen = false;       // behind a UART: the line was set to the start marker's rate
  std::uint32_t silencedWrites = 0;  // behind a UART: writes kept back while the line ran at another rate
  std::uint64_t ignoredBytes = 0;    // ... and the loader's bytes that came meanwhile
  bool synced = false;           // offset-request protocol: the boot block arrived
  bool completed = false;        // the chip ended the exchange and the loader acknowledged it
  bool switchSeen = false;       // a switch command with a valid header arrived
  bool switchPayloadChecked = false;  // its 52 payload bytes arrived and passed every check
  // The payload was discarded on the pty by the loader's own reopening (it flushes output that
  // the kernel had not yet passed on); the switch was then taken from the line settings.
  bool switchPayloadFlushed = false;
  std::int32_t switchRate = 0;   // rate the switch command named
  bool secondLineOk = false;     // the loader reopened raw with flow control (at switchRate when verified)
  bool switchFellBack = false;   // switch-silent: the loader fell back to the first rate
  bool fellSilent = false;       // silent: the chip stopped talking in the middle of the transfer
  bool stopped = false;          // the caller's stop condition or the deadline ended the run
  bool unplugged = false;        // the chip closed its end of the line (the unplug fault) ...
  UnplugPoint unpluggedAt = UnplugPoint::kTransfer;  // ... there
  std::uint64_t unpluggedMs = 0;                     // ... then, on MonotonicMs
  std::vector<std::uint8_t> assembled;  // image bytes received, in order (headers and payloads)
  std::vector<BlockRecord> blocks;
  std::uint32_t requests = 0;    // request frames sent, repeats included
  std::uint32_t repeats = 0;
  std::vector<AppliedFault> faults;  // injected faults, in the order they were applied
  std::uint32_t restarts = 0;    // offset protocol: times the chip restarted the image
  std::vector<std::string> errors;  // faults of the loader's side as a chip sees them
  std::vector<std::string> notes;   // everything else worth knowing
  TransferStats stats;              // time, bytes and loader CPU of the download
};

}  // namespace chipsim
