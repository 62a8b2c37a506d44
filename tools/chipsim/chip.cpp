/*
 * Carries out the protocol-independent half of the emulated chip. Run spends the noise fault, then
 * waits for the loader to open the line, either raw at the first rate or, behind a UART, after an
 * optional start marker. It then hands over to the subclass's Play and books the pacer's stats and
 * any stray bytes. Request is the core: it writes a frame, repeats it every retryMs until
 * AwaitReply gives the expected answer, reads the announced bytes after an ACK, and drains
 * duplicate answers whenever a repeat went out. Header fetches, the switch command with its rate
 * change, and the one-shot faults all go through Request and book their results in report_.
 */
#include "chipsim/chip.h"

#include <cstring>
#include <iterator>
#include <limits>

#include "chipsim/crc.h"
#include "chipsim/image.h"
#include "chipsim/switch_payload.h"
#include "chipsim/text.h"

namespace chipsim {

namespace {

constexpr int kQuietMs = 30;         // silence that ends the answers to repeated requests
constexpr int kSettleMs = 50;        // after line settings that do not prove the open is over
constexpr int kReopenWaitMs = 5000;  // for the loader to reopen at the second rate
constexpr int kHeaderRetries = 3;
constexpr int kFaultSettleMs = 30;   // before bytes whose queueing matters: the loader is reading by then
constexpr int kRefusalTries = 40;    // a request that is to be refused is repeated at most this often
// The number of requests whose first copy gets kNoise put ahead of it, once the noise fault has
// been taken.
constexpr int kNoisyRequests = 6;
constexpr std::uint8_t kNoise[] = {0x00, 0x13, 0xFF, 0x42};  // none of them a header byte

}  // namespace

Chip::Chip(const Options& options, Line& line, Report& report)
    : options_(options), line_(line), report_(report), pendingFaults_(options.faults) {}

void Chip::Run() {
  // The noise fault is spent before the loader is awaited, so it affects the first kNoisyRequests
  // requests of the exchange and no later ones.
  if (Take(Fault::kNoise)) noisyRequests_ = kNoisyRequests;
  if (!WaitForLoader()) return;
  Play();
  // The pacer hears of completion only when the subclass's Play set report_.completed.
  if (report_.completed) line_.pacer().Completed();
  report_.stats = line_.pacer().stats();
  // strayBytes_ is counted by the subclasses; the error is added only after the exchange is over.
  if (strayBytes_ > 0) Error(Format("%u bytes arrived that answered no request", strayBytes_));
}

bool Chip::WaitForUart() {
  const std::uint64_t forever = std::numeric_limits<std::uint64_t>::max();  // the run's deadline ends it
  const std::int32_t marker = options_.startMarker;
  if (marker != 0) {
    // With a start marker, the first rate counts only after the line has been set to the marker's
    // rate.
    if (!line_.WaitLine([&](const termios& t) { return Line::RateOf(t) == marker; }, forever, true)) {
      Error(Format("the line was never set to the start marker's %d baud", marker));
      return false;
    }
    report_.markerSeen = true;
  }
  const std::int32_t rate = options_.firstRate;
  if (!line_.WaitLine([&](const termios& t) { return line_.SpeedIs(t, rate); }, forever, true)) {
    Error(Format("the line never ran at %d baud", rate));
    return false;
  }
  // Nothing shows when the loader is done opening its port; it gets the chip's repeats if not.
  if (!options_.verifyLineSpeed || rate == 0) Line::Sleep(kSettleMs);
  report_.lineReady = true;
  termios settings{};
  line_.Settings(&settings);
  firstSettings_ = settings;
  // With --rate 0 the pacer takes the rate Line::RateOf reads from the current settings instead of
  // the zero.
  line_.ExpectRate(rate);
  line_.pacer().SetRate(rate != 0 ? rate : Line::RateOf(settings));
  return true;
}

bool Chip::WaitForLoader() {
  if (options_.uart) return WaitForUart();
  const std::int32_t rate = options_.firstRate;
  // Only the run's deadline or stop condition ends this wait.
  const bool ready = line_.WaitLine([&](const termios& t) { return Line::Raw(t) && line_.SpeedIs(t, rate); },
                                    std::numeric_limits<std::uint64_t>::max());
  // The error names the rate only when one was required; rate 0 accepts a raw open at any speed.
  if (!ready) {
    Error(rate != 0 ? Format("the loader never opened the line raw at %d baud", rate)
                    : std::string("the loader never opened the line raw"));
    return false;
  }
  // A visible speed change is the open's last step; otherwise let its flushes pass first.
  termios settings{};
  line_.Settings(&settings);
  if (!options_.verifyLineSpeed || rate == 0 || rate == 38400) Line::Sleep(kSettleMs);  // 38400: a new pty's speed
  firstSettings_ = settings;
  report_.lineReady = true;
  // Without the speed check the pacer uses the configured rate. With it, the pacer uses the speed
  // read from the settings, and falls back to the configured rate when SpeedToRate gives 0.
  const std::int32_t lineRate = options_.verifyLineSpeed ? SpeedToRate(cfgetospeed(&settings)) : 0;
  line_.pacer().SetRate(lineRate != 0 ? lineRate : rate);
  return true;
}

// Reads 256 bytes at a time, each read with a fresh kQuietMs deadline, so it ends after 30 ms with
// nothing new. A stop ends it at once, without a note.
void Chip::Drain() {
  std::uint8_t scratch[256];
  std::size_t discarded = 0;
  for (;;) {
    std::size_t got = 0;
    if (line_.Read(scratch, sizeof scratch, MonotonicMs() + kQuietMs, &got) == Outcome::kStop) return;
    if (got == 0) break;
    discarded += got;
  }
  if (discarded > 0) Note(Format("discarded %zu bytes answering repeated requests", discarded));
}

// Used only in error texts. kBad, kReopened and kStop fall to the default name.
const char* Chip::ReplyName(Reply reply) {
  switch (reply) {
    case Reply::kAck: return "ACK";
    case Reply::kNak: return "NAK";
    case Reply::kCrcError: return "CRC error";
    case Reply::kNone: return "nothing";
    default: return "a bad reply";
  }
}

Outcome Chip::Request(const std::vector<std::uint8_t>& frame, std::uint8_t* out, std::size_t count,
                      const Send& send) {
  // The settings from before the first write are the reference for spotting a reopen. They are
  // taken only when send.watchReopen is set and Settings succeeds; otherwise reopens go unwatched.
  termios before{};
  const termios* watch = nullptr;
  if (send.watchReopen && line_.Settings(&before)) watch = &before;
  for (int sent = 0;; ++sent) {
    if (line_.Stopped()) return Outcome::kStop;
    // Only requests meant to be refused (NAK or CRC error) are capped. With kRefusalTries 40, the
    // pass after the 40th copy reports and stops. An ACK request repeats until the line is
    // stopped.
    if (send.expect != Reply::kAck && sent >= kRefusalTries) {
      Error(Format("no %s for %s after %d requests", ReplyName(send.expect), Hex(frame.data(), frame.size()).c_str(),
                   sent));
      return Outcome::kStop;
    }
    // With alreadySent, the first pass only waits for the answer, because the frame went out
    // behind an earlier request.
    if (sent > 0 || !send.alreadySent) {
      std::vector<std::uint8_t> bytes;
      // Only the first copy carries send.before, send.after and the noise; repeats are the bare
      // frame.
      if (sent == 0) bytes = send.before;
      if (sent == 0 && noisyRequests_ > 0) {
        --noisyRequests_;
        bytes.insert(bytes.begin(), std::begin(kNoise), std::end(kNoise));
      }
      bytes.insert(bytes.end(), frame.begin(), frame.end());
      if (sent == 0) bytes.insert(bytes.end(), send.after.begin(), send.after.end());
      // Extra bytes mean a fault whose queueing matters. For example, noise (4 bytes) plus a frame
      // makes the write 4 bytes longer than the frame, so the chip waits kFaultSettleMs first to
      // let the loader be reading.
      if (bytes.size() != frame.size()) Line::Sleep(kFaultSettleMs);
      line_.pacer().RequestGoingOut();
      line_.Write(bytes.data(), bytes.size());
      ++report_.requests;
      if (sent > 0) ++report_.repeats;
    }
    std::uint32_t nakOffset = 0;
    // A NAK's offset is cleared before each wait, so a stale value from an earlier pass is never
    // compared.
    const Reply reply = AwaitReply(MonotonicMs() + static_cast<std::uint64_t>(options_.retryMs), watch, &nakOffset);
    if (reply == Reply::kStop) return Outcome::kStop;
    if (reply == Reply::kReopened) return Outcome::kFlushedByReopen;
    // No answer by retryMs: the loop sends the frame again.
    if (reply == Reply::kNone) continue;
    if (reply == Reply::kBad) {
      // A malformed answer is followed by whatever remains of it, so the line is drained before
      // the repeat.
      Drain();
      continue;
    }
    if (reply != send.expect) {
      Error(Format("the loader answered %s with %s, not %s", Hex(frame.data(), frame.size()).c_str(),
                   ReplyName(reply), ReplyName(send.expect)));
      Drain();
      continue;
    }
    // In the offset protocol, a NAK naming another offset is booked as an error, but the request
    // still counts as served.
    if (reply == Reply::kNak && options_.protocol == Protocol::kOffsetRequest && nakOffset != send.nakOffset) {
      Error(Format("NAK for offset %u, the request was for %u", nakOffset, send.nakOffset));
    }
    if (reply != Reply::kAck) {
      // A repeat may have drawn a second answer. Drain discards it so that it is not taken as the
      // reply to the next request.
      if (sent > 0) Drain();
      return Outcome::kServed;
    }
    std::size_t got = 0;
    bool reopened = false;
    // The announced count must arrive by replyTimeoutMs. A reopen seen against the watched
    // settings can cut the read short.
    if (line_.Read(out, count, MonotonicMs() + options_.replyTimeoutMs, &got, watch, &reopened) == Outcome::kStop) {
      return Outcome::kStop;
    }
    if (got < count) {
      // A short read counts as flushed by a reopen only when the reopen was seen. Otherwise it is
      // an error and the request is repeated.
      if (reopened) return Outcome::kFlushedByReopen;
      Error(Format("only %zu of %zu acknowledged bytes arrived (request %s)", got, count,
                   Hex(frame.data(), frame.size()).c_str()));
      Drain();
      continue;
    }
    // Same reason as for refusals: a repeated request may still have a duplicate answer in flight.
    if (sent > 0) Drain();
    return Outcome::kServed;
  }
}

bool Chip::Take(Fault fault, int block) {
  // Clearing the fault's bit in pendingFaults_ means each fault is taken at most once per Chip. A
  // block of -1 books the fault with no block.
  const std::uint64_t bit = FaultBit(fault);
  if ((pendingFaults_ & bit) == 0) return false;
  pendingFaults_ &= ~bit;
  report_.faults.push_back(AppliedFault{fault, block});
  return true;
}

bool Chip::UnplugAt(UnplugPoint point, int block) {
  // The unplug fault is spent only when `point` matches options_.unplugAt, so asking at another
  // point leaves it pending.
  if (options_.unplugAt != point || !Take(Fault::kUnplug, block)) return false;
  line_.Close();
  report_.unplugged = true;
  report_.unpluggedAt = point;
  report_.unpluggedMs = MonotonicMs();
  return true;
}

bool Chip::ImageGrew(int block) {
  if (halfReached_) return true;
  const std::size_t have = report_.assembled.size();
  // Half is reached when the assembled bytes make up at least half of imageSize; for example, with
  // imageSize 10000 it is reached at 5000 bytes, since 4999*2 < 10000. Without an image size, it
  // is reached once more than one header's worth of bytes has arrived. After that, later calls
  // return true at once.
  if (options_.imageSize > 0 ? have * 2 < options_.imageSize : have <= kHeaderSize) return true;
  halfReached_ = true;
  // The callback runs before the faults, so it fires at the halfway point even when the chip then
  // unplugs or falls silent.
  if (options_.atHalfImage) options_.atHalfImage(have);
  if (UnplugAt(UnplugPoint::kTransfer, block)) return false;
  // With the silent fault taken, the chip stops talking, and false tells the caller to stop too.
  if (!Take(Fault::kSilent, block)) return true;
  FallSilent();
  return false;
}

bool Chip::FetchAgain(const std::vector<std::uint8_t>& frame, const std::uint8_t* first, std::size_t count,
                      const char* what, const Send& send) {
  std::vector<std::uint8_t> again(count);
  if (Request(frame, again.data(), count, send) != Outcome::kServed) return false;
  // A mismatch is only booked as an error; the result stays true as long as the request was
  // served.
  if (std::memcmp(again.data(), first, count) != 0) Error(Format("%s sent again differs from the first", what));
  return true;
}

bool Chip::FetchHeader(std::uint32_t offset, std::uint8_t* header) {
  // kHeaderRetries 3 gives up to four requests, each after the first marked as asked again. A
  // request that is not served ends the loop early with false.
  for (int attempt = 0; attempt <= kHeaderRetries; ++attempt) {
    if (Request(HeaderRequest(offset, attempt > 0), header, kHeaderSize) != Outcome::kServed) return false;
    if (HeaderCrcOk(header)) return true;
    Error(Format("block header with a wrong CRC-32: %s", Hex(header, kHeaderSize).c_str()));
  }
  Error("gave up on a block header");
  return false;
}

bool Chip::FetchImageHeader(std::uint32_t* offset, std::uint8_t* header) {
  for (;;) {
    if (!FetchHeader(*offset, header)) return false;
    // Switch headers are followed only until the first switch has been taken; after that, such a
    // header is returned like any other.
    if (switched_ || !IsSwitchHeader(header)) return true;
    Record(header, *offset, true);
    // The switch payload starts right after its header.
    const int taken = Switch(header, *offset + kHeaderSize);
    // The chip asks again at the same *offset, because nothing has been added to it yet.
    if (taken == kSwitchAgain) continue;  // the loader fell back: the chip asks for the command again
    if (taken < 0) return false;
    *offset += kHeaderSize + static_cast<std::uint32_t>(taken);
  }
}

// Header fields are little-endian: the command at byte 0, the address at byte 4 and the 16-bit
// payload length at byte 8.
void Chip::Record(const std::uint8_t* header, std::uint32_t chipOffset, bool fromLoader) {
  BlockRecord block;
  block.chipOffset = chipOffset;
  block.command = GetLittleEndian32(header);
  block.address = GetLittleEndian32(header + 4);
  block.payloadLength = GetLittleEndian16(header + 8);
  block.fromLoader = fromLoader;
  report_.blocks.push_back(block);
  // Loader-own blocks, such as the switch command, are listed among the blocks but kept out of the
  // assembled image, so the image comparison sees only image bytes.
  if (fromLoader) return;
  report_.assembled.insert(report_.assembled.end(), header, header + kHeaderSize);
  line_.pacer().ImageStarted();
}

int Chip::Switch(const std::uint8_t* header, std::uint32_t payloadOffset) {
  report_.switchSeen = true;
  // A header that differs from the exact switch command is booked as an error but still followed.
  if (!SwitchHeaderExact(header)) Error(Format("switch command header %s", Hex(header, kHeaderSize).c_str()));
  if (UnplugAt(UnplugPoint::kSwitch)) return -1;
  std::uint16_t want = kSwitchPayloadSize;
  // BeforeSwitchPayload may shrink `want`. The request asks for `want` bytes, and that count is
  // returned as the bytes taken from the chip's offsets.
  if (!BeforeSwitchPayload(payloadOffset, &want)) return -1;
  std::uint8_t payload[kSwitchPayloadSize] = {};
  Send send;
  send.watchReopen = !options_.uart;  // a UART drains the payload before the loader's close
  const Outcome outcome = Request(DataRequest(want, payloadOffset), payload, want, send);
  if (outcome == Outcome::kStop) return -1;
  std::int32_t rate = 0;
  // Served: the rate comes from checking the payload. Otherwise a reopen flushed the payload, and
  // the rate is the expected second rate or, with none given, the speed the line now runs at.
  if (outcome == Outcome::kServed) {
    const SwitchCheck check = CheckSwitchPayload(payload, want);
    rate = check.rate;
    report_.switchPayloadChecked = check.exact;
    if (!check.exact) Error(check.error);
  } else {
    // On a UART the loader's close would have drained these bytes; a pty drops them.
    report_.switchPayloadFlushed = true;
    termios now{};
    line_.Settings(&now);
    rate = options_.secondRate != 0 ? options_.secondRate : SpeedToRate(cfgetospeed(&now));
    Note(Format("the switch payload was flushed by the loader's reopening of the pty; taking %d baud", rate));
  }
  report_.switchRate = rate;
  // A rate that differs from the expected one is booked as an error, but the switch is still
  // followed at the rate that was named.
  if (options_.secondRate != 0 && rate != options_.secondRate) {
    Error(Format("the switch named %d baud, expected %d", rate, options_.secondRate));
  }
  switched_ = true;
  FollowSwitch(rate);
  if (line_.Stopped()) return -1;
  // With the switch-silent fault, a fallback yields kSwitchAgain, which makes FetchImageHeader
  // fetch again at the same offset.
  if (Take(Fault::kSwitchSilent)) return AwaitFallback() ? kSwitchAgain : -1;
  return want;
}

void Chip::FollowSwitch(std::int32_t rate) {
  // Both branches wait at most kReopenWaitMs. The pty branch requires a reopen that is raw, uses
  // CRTSCTS flow control and runs at the new speed.
  if (options_.uart) {
    // The chip's UART runs at the new rate from now on: it is silent until the line does too.
    line_.ExpectRate(rate);
    const bool followed = line_.WaitLine([&](const termios& t) { return line_.SpeedIs(t, rate); },
                                         MonotonicMs() + kReopenWaitMs, true);
    if (line_.Stopped()) return;
    termios now{};
    line_.Settings(&now);
    if (followed) {
      report_.secondLineOk = true;
    } else {
      Error(Format("the line did not change to %d baud within %d ms of the switch (it runs at %d)", rate,
                   kReopenWaitMs, Line::RateOf(now)));
    }
  } else {
    const bool reopened = line_.WaitLine(
        [&](const termios& t) { return Line::Raw(t) && (t.c_cflag & CRTSCTS) != 0 && line_.SpeedIs(t, rate); },
        MonotonicMs() + kReopenWaitMs);
    if (line_.Stopped()) return;
    if (!reopened) {
      Error(Format("the loader did not reopen the line raw with flow control at %d baud", rate));
    } else {
      report_.secondLineOk = true;
    }
  }
  termios settings{};
  line_.Settings(&settings);
  // When the speed did not visibly change, or is not checked, nothing marks the end of the reopen,
  // so the chip settles for kSettleMs before talking.
  if (!options_.verifyLineSpeed || cfgetospeed(&settings) == cfgetospeed(&firstSettings_)) Line::Sleep(kSettleMs);
  line_.pacer().SetRate(rate);
  line_.pacer().RestartWindow();  // the stats cover the line at its final rate
}

bool Chip::ReplyByte(std::uint64_t untilMs, const termios* watch, std::uint8_t* code, Reply* ended) {
  std::size_t got = 0;
  bool reopened = false;
  // The order matters: a stop wins over a reopen, and a reopen wins over plain silence. Only a
  // received byte returns true.
  if (line_.Read(code, 1, untilMs, &got, watch, &reopened) == Outcome::kStop) {
    *ended = Reply::kStop;
  } else if (reopened) {
    *ended = Reply::kReopened;
  } else if (got == 0) {
    *ended = Reply::kNone;
  } else {
    return true;
  }
  return false;
}

}  // namespace chipsim
