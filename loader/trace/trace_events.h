// The trace's vocabulary: every kind of event tarnstep writes into a trace, with its direction,
// its text form (a printf format) and the names of its fields, one per conversion. The loader
// writes events through the functions generated from this table (trace/trace.h), the replay
// reads them back by matching the same formats (tools/replay/trace_reader.h); nothing else
// knows the words. A change here is a change of the trace's version.
//
// Plain C++ with no dependency, so that the replay can include it without the loader.
//
// The formats keep to what the reader can match without guessing: %d %u %zu %lu %lld %llu,
// %x with a width for a fixed number of hex digits, and %s, which runs to the first place the
// literal text after it follows (or to the end of the line). A %s value that holds the text after
// its field would be read back wrongly; no format has two conversions without text between them
// but %02x pairs.
#pragma once

#include <cstddef>

#define TARNSTEP_TRACE_VERSION 2

// X(Kind, direction, format, fields): direction '<' bytes from the chip, '>' bytes to the chip,
// '=' a step of the loader.
#define TARNSTEP_TRACE_EVENTS(X)                                                                                     \
  /* The wire: every byte read, and each write's count with its first 16 bytes ("..." after them). */              \
  X(Received, '<', "rx %s", "bytes")                                                                                 \
  X(Sent, '>', "tx %zu: %s", "count shown")                                                                          \
  /* The port. */                                                                                                    \
  X(PortOpened, '=',                                                                                                 \
    "%s %s: rate %d asked, %d read back; flow control %s; lock %s; low latency %s; modem lines %s",                  \
    "how port rate readBack flowControl lock lowLatency modemLines")                                                 \
  X(PortOpenFailed, '=', "%s %s failed: %s: %s", "how port step error")                                              \
  X(PortClosed, '=', "close %s (descriptor %d): %d held bytes discarded; low latency %s",                            \
    "port descriptor discarded lowLatency")                                                                          \
  X(CloseWithNoPort, '=', "close with no port open: the process ends with %d", "status")                                \
  X(PortLost, '=', "port lost: %s; the run ends with %d", "error status")                                            \
  X(PortLostOnWrite, '=', "port lost on a write: %s; noted for the next read", "error")                              \
  X(OutputHeld, '=', "output held: %d bytes waiting, none sent for %u ms; CTS %s; the run ends with %d",             \
    "waiting heldMs cts status")                                                                                     \
  X(InputFlushed, '=', "input flushed: %zu bytes discarded", "count")                                                \
  X(NoPortWait, '=', "no port open: a silent wait of %u ms", "ms")                                                   \
  X(Silence, '=', "silence: no byte within %u ms", "ms")                                                             \
  X(NoByte, '=', "no byte: the port was readable, the read found nothing (%u ms wait)", "ms")                        \
  X(SilencePart, '=', "silence: %zu of %d bytes within %u ms", "got count ms")                                       \
  X(NoMoreBytes, '=', "no more bytes: %zu of %d, the read found nothing (%u ms budget)", "got count ms")             \
  X(NotWritten, '=', "%u bytes not written: no port", "count")                                                       \
  X(WriteStopped, '=', "write stopped after %zu of %u bytes: %s", "written count error")                             \
  /* The protocol. */                                                                                                \
  X(Header, '=', "header %02x: %s protocol%s", "byte protocol latch")                                                \
  X(NoHeader, '=', "no header byte within %u ms (waited %llu ms)", "limitMs waitedMs")                               \
  X(BlockPiece, '=', "%s: block +%u, %u bytes", "part start count")                                                  \
  X(LengthAck, '=', "ACK: length request for %u bytes%s", "count how")                                               \
  X(LengthRequest, '=', "length request %s: count %u, complement %04x: %s", "frame count complement verdict")        \
  X(Waiting, '=', "%d bytes waiting before the next request is read", "count")                                       \
  X(UnwindAa, '=', "unwind to the retry point: an aa request is acknowledged, not served", "")                       \
  X(LengthNak, '=', "NAK: count and complement disagree", "")                                                        \
  X(UnwindDamaged, '=', "unwind to the retry point: a damaged length request was rejected", "")                      \
  X(NoLengthRequest, '=', "no length request within %u ms", "ms")                                                    \
  X(UnfitRequest, '=', "request for %u bytes fits nothing: not answered", "count")                                   \
  X(OffsetRequest, '=',                                                                                              \
    "offset request %s: count %u, offset %u, error %04x, crc8 %02x received, %02x computed: %s",                     \
    "frame count offset error received computed verdict")                                                            \
  X(Announcement, '=', "announcement %s: chip %04x, version %02x, crc8 %02x received, %02x computed: %s",            \
    "frame chip version received computed verdict")                                                                 \
  X(UnwindAnnouncement, '=', "unwind to the retry point: an announcement ends the pass", "")                         \
  X(NoRequest, '=', "byte %02x starts no request: nothing read", "byte")                                             \
  X(ReplyAck, '=', "reply ACK", "")                                                                                  \
  X(ReplyCrcError, '=', "reply CRC error", "")                                                                       \
  X(ReplyNak, '=', "reply NAK for offset %u", "offset")                                                              \
  X(ZeroPadding, '=', "zero padding: %u bytes past the data", "count")                                               \
  /* The download. */                                                                                                \
  X(SyncWaiting, '=', "sync: waiting for the chip's first header byte, without limit", "")                           \
  X(SyncRejected, '=', "sync: request with error %04x rejected (%d of %d)", "error rejected limit")                  \
  X(SyncGivenUp, '=', "sync: error %04x again after %d rejections: synchronisation ends, the request unanswered",    \
    "error rejected")                                                                                                \
  X(SyncBootBlock, '=', "sync: boot block for offset %u, %u bytes asked", "offset count")                            \
  X(SyncDone, '=', "sync: done, the chip asks for offset %u; its offsets count the 16-byte boot block first",        \
    "offset")                                                                                                        \
  X(ImageLoaded, '=', "image: %lld bytes loaded", "size")                                                            \
  X(SwitchStart, '=', "switch to %d: command block built; waiting for the chip at %d, without limit",                \
    "secondRate firstRate")                                                                                          \
  X(SwitchReopening, '=', "switch: reopening the port at %d, flow control %s", "rate flowControl")                   \
  X(SwitchFallback, '=', "switch: no answer at %d: falling back to %d", "secondRate firstRate")                      \
  X(SwitchBlock, '=', "switch: command block, header then payload: %s", "bytes")                                     \
  X(SwitchSilentBeforePayload, '=', "switch: the chip fell silent before the payload; waiting for it again", "")     \
  X(SwitchPayloadRequested, '=', "switch: payload of the command block for a request of %u bytes: %s",               \
    "count bytes")                                                                                                   \
  X(SwitchHeader, '=', "switch: header of the command block", "")                                                    \
  X(SwitchPayload, '=', "switch: payload of the command block, %u bytes asked: %s", "count bytes")                   \
  X(SwitchDone, '=', "switch done: the chip answered at %d%s", "rate how")                                           \
  X(SwitchAbandoned, '=', "switch abandoned: no port open", "")                                                      \
  X(SwitchFailed, '=', "switch failed: no answer after the fallback", "")                                            \
  X(Block, '=',                                                                                                      \
    "block at image offset %lld: command %u, address %08x, length %08x, crc %02x%02x%02x%02x; %u bytes in the "     \
    "image; %s",                                                                                                     \
    "offset command address length crc0 crc1 crc2 crc3 size serving")                                                \
  X(TransferSilent, '=', "transfer ends: the chip fell silent", "")                                                  \
  X(TransferEnds, '=', "transfer ends: the chip asked for 0 bytes", "")                                              \
  X(Restart, '=', "the chip restarts the transfer: offsets count from just after the boot block again", "")          \
  X(Range, '=', "range: chip offset %u is image offset %lld, %u bytes; %lld of them image bytes, the rest zeros",    \
    "chipOffset offset count imageBytes")                                                                            \
  X(RangeAgain, '=', "range: chip offset %u again: the bytes sent before", "chipOffset")                             \
  X(PassAbandoned, '=', "pass abandoned: the next one waits for a header byte", "")                                  \
  /* The outcome. */                                                                                                 \
  X(Result, '=', "result %d", "result")                                                                              \
  X(CtsWatch, '=', "CTS watch: a pause of %d ms, then %d ms of readings", "pauseMs readingMs")                       \
  X(CtsAsserted, '=', "CTS watch: asserted at reading %lu", "reading")                                               \
  X(CtsNotAsserted, '=', "CTS watch: not asserted in %lu readings", "readings")                                      \
  X(ExitStatus, '=', "exit status %d", "status")                                                                     \
  X(EndedBySignal, '=', "ended by signal %d (%s)", "signal name")                                                   \
  /* The trace itself: events that found no room in its ring, as the file or its reader fell behind. */           \
  X(Dropped, '=', "%zu events left out here: the file or its reader fell behind", "count")

enum class TraceKind {
#define TARNSTEP_TRACE_KIND(Kind, direction, format, fields) k##Kind,
  TARNSTEP_TRACE_EVENTS(TARNSTEP_TRACE_KIND)
#undef TARNSTEP_TRACE_KIND
      kCount
};

struct TraceEventForm {
  const char* name;
  char direction;
  const char* format;
  const char* fields;  // the fields' names, separated by spaces
};

inline constexpr TraceEventForm kTraceEventForms[] = {
#define TARNSTEP_TRACE_FORM(Kind, direction, format, fields) {#Kind, direction, format, fields},
    TARNSTEP_TRACE_EVENTS(TARNSTEP_TRACE_FORM)
#undef TARNSTEP_TRACE_FORM
};

static_assert(sizeof kTraceEventForms / sizeof kTraceEventForms[0] == static_cast<std::size_t>(TraceKind::kCount));

inline constexpr const TraceEventForm& TraceForm(TraceKind kind) { return kTraceEventForms[static_cast<int>(kind)]; }
