/*
 * Maps each Fault to its command-line name and a help line, and each UnplugPoint to its name,
 * through two tables indexed by enum value. ParseFaults turns a comma-separated list into bits by
 * matching each piece against the fault table. ParseUnplugPoint does the same for a single unplug
 * point.
 */
#include "chipsim/faults.h"

#include <algorithm>
#include <iterator>

namespace chipsim {

namespace {

struct FaultEntry {
  const char* name;
  const char* help;
};
// Entries must stay in Fault's order, because FaultName, FaultHelp and ParseFaults treat an index
// and a Fault as the same thing.
constexpr FaultEntry kFaultTable[] = {
    {"header-again", "length: after a block's header, ask for 17 bytes (the header again)"},
    {"payload-again", "length: after an even payload, ask for its length + 1 (the payload again)"},
    {"damaged-request", "length: a payload request whose count and complement disagree, then the real one"},
    {"damaged-first", "length: the first request damaged; the loader answers NAK"},
    {"queued-2", "length: a payload request with two header requests queued behind it"},
    {"queued-3", "length: a payload request with three header requests queued behind it"},
    {"noise", "bytes that are no header before each of the first requests"},
    {"filler-frame", "length: a frame of five 0xA5 bytes before a payload request"},
    {"aa-first", "length: the first request announced by 0xAA (ACK, then the loader waits again)"},
    {"odd-count", "length: a request for 0x31 bytes, which the loader serves with nothing"},
    {"even-count", "length: a request for 0x30 bytes, which the loader serves with nothing"},
    {"bad-crc8", "offset: a payload request with a wrong CRC-8 (answered 7C 80)"},
    {"announce-sync", "offset: chip announcement before the first request"},
    {"announce-transfer", "offset: chip announcement after the first image header"},
    {"repeat-offset", "offset: the first payload piece asked for twice"},
    {"error-resend", "offset: a payload request with error word 0x04 (NAK naming its offset)"},
    {"error-restart", "offset: 0 bytes with error word 0x80 (ACK; the image again from its start)"},
    {"error-restart-data", "offset: 16 bytes with error word 0x80 (NAK; the image again from its start)"},
    {"sync-errors", "offset: seven requests with error word 0x04 in synchronisation"},
    {"outside-image", "offset: requests reaching before the image's start and past its end (zeros)"},
    {"switch-reject", "switch: length: first request damaged (NAK); offset: payload request with error 0x04"},
    {"switch-announce", "switch, offset: chip announcement between the switch header and payload"},
    {"switch-payload-20", "switch: ask for 20 bytes of the switch payload (length: then for 52)"},
    {"damaged-end", "the last request (0 bytes) damaged first (length: skipped; offset: answered 7C 80)"},
    {"unplug", "close the chip's end of the line and stop, where --unplug-at says"},
    {"switch-silent", "switch: silent at the second rate until the loader falls back; then the switch again"},
    {"silent", "stop talking once half the image has arrived (the loader ends with result 4)"},
    {"repeat-longer", "offset: the first payload piece asked for with half its count, then whole at the same offset"},
};

constexpr const char* kUnplugPoints[] = {"sync", "switch", "transfer"};
// This checks only that the counts agree, not that the order does.
static_assert(std::size(kFaultTable) == static_cast<std::size_t>(Fault::kCount));

}  // namespace

const char* FaultName(Fault fault) {
  // Any value at or past kCount gives "?" instead of reading outside the table.
  return fault < Fault::kCount ? kFaultTable[static_cast<unsigned>(fault)].name : "?";
}

const char* FaultHelp(Fault fault) {
  return fault < Fault::kCount ? kFaultTable[static_cast<unsigned>(fault)].help : "?";
}

// There is no range check here: the array lists the names in UnplugPoint's order, one per
// enumerator.
const char* UnplugPointName(UnplugPoint point) { return kUnplugPoints[static_cast<unsigned>(point)]; }

bool ParseUnplugPoint(const std::string& text, UnplugPoint* point) {
  for (unsigned i = 0; i < std::size(kUnplugPoints); ++i) {
    if (text == kUnplugPoints[i]) {
      *point = static_cast<UnplugPoint>(i);
      return true;
    }
  }
  return false;
}

bool ParseFaults(const std::string& text, std::uint64_t* faults, std::string* error) {
  std::size_t start = 0;
  // Using <= lets the piece after the last comma be parsed. An empty text or a trailing comma
  // gives an empty name, which is reported as unknown.
  while (start <= text.size()) {
    // find gives npos when no comma remains, and min clamps it to the end of the text.
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string name = text.substr(start, comma - start);
    unsigned index = 0;
    while (index < static_cast<unsigned>(Fault::kCount) && name != kFaultTable[index].name) ++index;
    if (index == static_cast<unsigned>(Fault::kCount)) {
      *error = "unknown fault '" + name + "'";
      return false;
    }
    *faults |= FaultBit(static_cast<Fault>(index));
    // Example: for "noise,unplug", the first piece sets bit 6 and start moves to 6. The second
    // piece runs to the end and sets bit 24, and start becomes 13, past the text.
    start = comma + 1;
  }
  return true;
}

}  // namespace chipsim
