// Misbehaviour the chip can be asked for, each once per download at the first point where it
// applies (noise: before each of the first few requests). A fault that does not apply to the
// protocol or never finds its point is not applied; Report::faults lists those that were.
#pragma once

#include <cstdint>
#include <string>

namespace chipsim {

enum class Fault : unsigned {
  kHeaderAgain,       // length: after a block's header, ask for 17 (the header again)
  kPayloadAgain,      // length: after an even payload, ask for its length + 1 (the payload again)
  kDamagedRequest,    // length: a payload request whose count and complement disagree, then the real one
  kDamagedFirst,      // length: the first request damaged; answered with NAK
  kQueued2,           // length: a payload request with two header requests queued behind it
  kQueued3,           // length: ... with three header requests queued behind it
  kNoise,             // noise bytes (no header byte among them) before each of the first requests
  kFillerFrame,       // length: A5 A5 A5 A5 A5 before a payload request
  kAaFirst,           // length: the first request announced by 0xAA; ACK and nothing more
  kOddCount,          // length: a request for 0x31 bytes, which no rule serves
  kEvenCount,         // length: a request for 0x30 bytes, which no rule serves
  kBadCrc8,           // offset: a payload request with a wrong CRC-8; answered 7C 80
  kAnnounceSync,      // offset: chip announcement before the first request
  kAnnounceTransfer,  // offset: chip announcement after the first image header
  kRepeatOffset,      // offset: the first payload piece asked for twice
  kErrorResend,       // offset: a payload request with error word 0x04; NAK naming its offset
  kErrorRestart,      // offset: a request for 0 bytes with error word 0x80: ACK, image from the start
  kErrorRestartData,  // offset: a request for 16 bytes with error word 0x80: NAK, image from the start
  kSyncErrors,        // offset: seven requests with error word 0x04 in synchronisation
  kOutsideImage,      // offset: requests reaching before the image's start and past its end
  kSwitchReject,      // switch: length: the first request damaged (NAK); offset: the payload
                      // request with error word 0x04 (NAK)
  kSwitchAnnounce,    // switch, offset: chip announcement between the switch header and payload
  kSwitchPayload20,   // switch: ask for 20 bytes of the switch payload (length: then for 52)
  kDamagedEnd,        // the chip's last request (0 bytes) damaged first: length: skipped by the
                      // loader; offset: a wrong CRC-8, answered 7C 80
  kUnplug,            // the chip closes its end of the line at Options::unplugAt and stops
  kSwitchSilent,      // switch: silent at the second rate until the loader falls back to the
                      // first (after its 20000 ms wait); then the switch again, as at the first try
  kSilent,            // the chip stops talking once half the image has arrived (as unplug at
                      // transfer): the loader ends with result 4 after its 20000 ms wait
  kRepeatLonger,      // offset: the first payload piece asked for with half its count, then at
                      // the same offset with the whole count
  kCount
};

// Where the unplug fault closes the line:
//   kSync      in synchronisation: length: once the loader has opened the line, before the
//              chip's first request; offset: once the first boot block has arrived (with
//              sync-errors: once the first refused request has been answered)
//   kSwitch    during the baud-rate switch: once the switch command's header has arrived,
//              before the chip asks for its payload (only where the loader switches)
//   kTransfer  in the middle of the transfer: once half of the image's bytes have arrived
//              (Options::imageSize; without it, once more than one header's worth has)
enum class UnplugPoint { kSync, kSwitch, kTransfer };
const char* UnplugPointName(UnplugPoint point);
bool ParseUnplugPoint(const std::string& text, UnplugPoint* point);

// The fault's name on the command line, e.g. "queued-3"; what it does, for --help.
const char* FaultName(Fault fault);
const char* FaultHelp(Fault fault);
// Parses "NAME[,NAME...]" into a set of Options::faults bits; false (with `error`) on an unknown name.
bool ParseFaults(const std::string& text, std::uint64_t* faults, std::string* error);
constexpr std::uint64_t FaultBit(Fault fault) { return std::uint64_t{1} << static_cast<unsigned>(fault); }

}  // namespace chipsim
