#include "chipsim/session.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "chipsim/crc.h"
#include "chipsim/image.h"

namespace chipsim {

namespace {

constexpr std::uint8_t kLengthHeader = 0xA5;
constexpr std::uint8_t kLengthAck = 0x5A;
constexpr std::uint8_t kLengthNak = 0xBF;
constexpr std::uint8_t kOffsetHeader = 0xA7;
constexpr std::uint8_t kAnnounceHeader = 0xAB;
constexpr std::uint8_t kOffsetAck = 0x7A;
constexpr std::uint8_t kOffsetNak = 0x7B;
constexpr std::uint8_t kOffsetCrcError = 0x7C;

constexpr int kSliceMs = 20;         // how often a wait looks at the stop condition
constexpr int kWatchSliceMs = 2;     // while a wait also watches the line settings
constexpr int kQuietMs = 30;         // silence that ends the answers to repeated requests
constexpr int kSettleMs = 50;        // after line settings that do not prove the open is over
constexpr int kReopenWaitMs = 5000;  // for the loader to reopen at the second rate
constexpr int kHeaderRetries = 3;
constexpr int kFaultSettleMs = 30;   // before bytes whose queueing matters: the loader is reading by then
constexpr int kRefusalTries = 40;    // a request that is to be refused is repeated at most this often
constexpr int kNoisyRequests = 6;
constexpr std::uint8_t kNoise[] = {0x00, 0x13, 0xFF, 0x42};  // none of them a header byte
constexpr std::uint16_t kErrResend = 0x04;
constexpr std::uint16_t kErrRestart = 0x80;

struct FaultEntry {
  const char* name;
  const char* help;
};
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
};
static_assert(std::size(kFaultTable) == static_cast<std::size_t>(Fault::kCount));

// The register writes of the loader's baud-rate switch: six address/value pairs and a CRC-32.
constexpr std::size_t kSwitchPayloadSize = 52;
constexpr std::uint32_t kUartRegisterBase = 0x7F00008F;
struct SwitchValues {
  std::int32_t rate;
  std::uint32_t divisor;
  std::uint32_t prescale;
};
constexpr SwitchValues kSwitchRates[] = {{115200, 0x0075F6FD, 0x10}, {3000000, 0x00C00000, 0x01}};
constexpr std::uint32_t kFixedSwitchValues[] = {0x22, 0x01, 0xC7, 0xC7};  // pairs 3 to 6

struct SpeedEntry {
  speed_t speed;
  std::int32_t rate;
};
constexpr SpeedEntry kSpeeds[] = {
    {B9600, 9600},       {B19200, 19200},     {B38400, 38400},     {B57600, 57600},
    {B115200, 115200},   {B230400, 230400},   {B460800, 460800},   {B500000, 500000},
    {B576000, 576000},   {B921600, 921600},   {B1000000, 1000000}, {B1152000, 1152000},
    {B1500000, 1500000}, {B2000000, 2000000}, {B3000000, 3000000}, {B4000000, 4000000},
};

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

std::string Hex(const std::uint8_t* bytes, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += Format(i == 0 ? "%02x" : " %02x", bytes[i]);
  return text;
}

enum class Outcome { kServed, kFlushedByReopen, kStop };

enum class Reply { kAck, kNak, kCrcError, kNone, kBad, kReopened, kStop };

// How a request is sent and what answer it must get.
struct Send {
  Reply expect = Reply::kAck;
  std::uint32_t nakOffset = 0;       // offset protocol: the offset the NAK must name
  bool watchReopen = false;          // the loader's reopening may cut the answer short
  std::vector<std::uint8_t> before;  // written just ahead of the first copy of the frame
  std::vector<std::uint8_t> after;   // written right behind it: requests queued behind it
  bool alreadySent = false;          // the first copy went out behind an earlier request
};

class Chip {
 public:
  Chip(const Options& options, int master, std::uint64_t deadlineMs, const std::function<bool()>& stop,
       Report& report)
      : options_(options), master_(master), deadlineMs_(deadlineMs), stop_(stop), report_(report) {}

  void Run() {
    if (Take(Fault::kNoise)) noisyRequests_ = kNoisyRequests;
    if (!WaitForLoader()) return;
    if (options_.protocol == Protocol::kLengthRequest) {
      RunLengthRequest();
    } else {
      RunOffsetRequest();
    }
    if (report_.completed) pacer_.Completed();
    report_.stats = pacer_.stats();
    if (strayBytes_ > 0) Error(Format("%u bytes arrived that answered no request", strayBytes_));
  }

 private:
  // ---- the line ----

  bool Stopped() {
    if (report_.stopped) return true;
    if (MonotonicMs() >= deadlineMs_ || (stop_ && stop_())) report_.stopped = true;
    return report_.stopped;
  }

  bool LineSettings(termios* settings) { return tcgetattr(master_, settings) == 0; }

  static bool Raw(const termios& t) { return (t.c_lflag & ICANON) == 0; }

  bool SpeedIs(const termios& t, std::int32_t rate) const {
    return !options_.verifyLineSpeed || rate == 0 || SpeedToRate(cfgetospeed(&t)) == rate;
  }

  // True once flow control or the speed differ from `before`: the loader has reopened the port.
  bool Reopened(const termios& before) {
    termios now{};
    if (!LineSettings(&now)) return false;
    return (now.c_cflag & CRTSCTS) != (before.c_cflag & CRTSCTS) || cfgetospeed(&now) != cfgetospeed(&before);
  }

  // Waits until `ready` holds for the line settings; false when stopped or `untilMs` passed.
  template <typename Ready>
  bool WaitLine(Ready ready, std::uint64_t untilMs) {
    for (;;) {
      termios settings{};
      if (LineSettings(&settings) && ready(settings)) return true;
      if (Stopped() || MonotonicMs() >= untilMs) return false;
      Sleep(1);
    }
  }

  void Sleep(int ms) {
    timespec pause{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
  }

  // Reads up to `want` bytes until `untilMs`. With `watch`, also returns (with *reopened set) once
  // the loader has reopened the port and nothing more is waiting.
  Outcome Read(std::uint8_t* out, std::size_t want, std::uint64_t untilMs, std::size_t* got,
               const termios* watch = nullptr, bool* reopened = nullptr) {
    *got = 0;
    while (*got < want) {
      if (Stopped()) return Outcome::kStop;
      const std::uint64_t now = MonotonicMs();
      if (now >= untilMs) break;
      const int slice = watch != nullptr ? kWatchSliceMs : kSliceMs;
      pollfd wait{master_, POLLIN, 0};
      const int ready = pacer_.Poll(&wait, static_cast<int>(std::min<std::uint64_t>(untilMs - now, slice)));
      if (ready > 0) {
        const ssize_t n = read(master_, out + *got, want - *got);
        if (n > 0) {
          pacer_.Received(static_cast<std::size_t>(n));
          *got += static_cast<std::size_t>(n);
          continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
          Error(Format("reading the line failed: %s", std::strerror(errno)));
          Sleep(kSliceMs);
        }
      }
      if (watch != nullptr && Reopened(*watch)) {
        // What reached the line before the reopening's flush is readable by now.
        const ssize_t n = read(master_, out + *got, want - *got);
        if (n > 0) {
          pacer_.Received(static_cast<std::size_t>(n));
          *got += static_cast<std::size_t>(n);
        }
        if (*got < want) *reopened = true;
        break;
      }
    }
    pacer_.AwaitReceived();  // the chip acts on bytes only once they have crossed the wire
    return Outcome::kServed;
  }

  void Write(const std::uint8_t* bytes, std::size_t count) {
    pacer_.BeginWrite();
    while (count > 0) {
      const ssize_t n = write(master_, bytes, pacer_.AwaitDue(count));
      if (n > 0) {
        pacer_.Sent(static_cast<std::size_t>(n));
        bytes += n;
        count -= static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        Error(Format("writing the line failed: %s", std::strerror(errno)));
        return;
      } else {
        pollfd wait{master_, POLLOUT, 0};
        poll(&wait, 1, kSliceMs);
      }
    }
  }

  // Discards what the loader sends until it has been quiet for a while: the answers to requests
  // that the chip repeated before the first answer came.
  void Drain() {
    std::uint8_t scratch[256];
    std::size_t discarded = 0;
    for (;;) {
      std::size_t got = 0;
      if (Read(scratch, sizeof scratch, MonotonicMs() + kQuietMs, &got) == Outcome::kStop) return;
      if (got == 0) break;
      discarded += got;
    }
    if (discarded > 0) Note(Format("discarded %zu bytes answering repeated requests", discarded));
  }

  void Error(const std::string& text) { report_.errors.push_back(text); }
  void Note(const std::string& text) { report_.notes.push_back(text); }

  // ---- requests ----

  std::vector<std::uint8_t> LengthFrame(std::uint16_t count) const {
    std::vector<std::uint8_t> frame(5);
    frame[0] = kLengthHeader;
    PutLittleEndian16(&frame[1], count);
    PutLittleEndian16(&frame[3], static_cast<std::uint16_t>(~count));
    return frame;
  }

  // A length request whose complement no longer matches its count.
  std::vector<std::uint8_t> DamagedLengthFrame(std::uint16_t count) const {
    std::vector<std::uint8_t> frame = LengthFrame(count);
    frame[3] ^= 0x01;
    return frame;
  }

  std::vector<std::uint8_t> OffsetFrame(std::uint16_t count, std::uint32_t offset, std::uint16_t error = 0) const {
    std::vector<std::uint8_t> frame(10);
    frame[0] = kOffsetHeader;
    PutLittleEndian16(&frame[1], count);
    PutLittleEndian32(&frame[3], offset);
    PutLittleEndian16(&frame[7], error);
    frame[9] = Crc8(frame.data(), 9);
    return frame;
  }

  std::vector<std::uint8_t> AnnounceFrame() const {
    std::vector<std::uint8_t> frame(5);
    frame[0] = kAnnounceHeader;
    PutLittleEndian16(&frame[1], options_.chipId);
    frame[3] = options_.chipVersion;
    frame[4] = Crc8(frame.data(), 4);
    return frame;
  }

  static const char* ReplyName(Reply reply) {
    switch (reply) {
      case Reply::kAck: return "ACK";
      case Reply::kNak: return "NAK";
      case Reply::kCrcError: return "CRC error";
      case Reply::kNone: return "nothing";
      default: return "a bad reply";
    }
  }

  // Waits for the loader's reply to a request; a NAK's offset goes to *nakOffset.
  Reply AwaitReply(std::uint64_t untilMs, const termios* watch, std::uint32_t* nakOffset) {
    for (;;) {
      std::uint8_t code = 0;
      std::size_t got = 0;
      bool reopened = false;
      if (Read(&code, 1, untilMs, &got, watch, &reopened) == Outcome::kStop) return Reply::kStop;
      if (reopened) return Reply::kReopened;
      if (got == 0) return Reply::kNone;
      if (options_.protocol == Protocol::kLengthRequest) {
        if (code == kLengthAck) return Reply::kAck;
        if (code == kLengthNak) return Reply::kNak;
        ++strayBytes_;
        continue;
      }
      if (code != kOffsetAck && code != kOffsetNak && code != kOffsetCrcError) {
        ++strayBytes_;
        continue;
      }
      std::uint8_t reply[6] = {code};
      const std::size_t rest = code == kOffsetNak ? 5 : 1;
      if (Read(reply + 1, rest, MonotonicMs() + options_.replyTimeoutMs, &got, watch, &reopened) == Outcome::kStop) {
        return Reply::kStop;
      }
      if (got < rest && reopened) return Reply::kReopened;
      if (got < rest) {
        Error(Format("reply %02x ended after %zu of %zu bytes", code, got + 1, rest + 1));
        return Reply::kBad;
      }
      if (Crc8(reply, rest) != reply[rest]) {
        Error(Format("reply with a wrong CRC-8: %s", Hex(reply, rest + 1).c_str()));
        return Reply::kBad;
      }
      if (code == kOffsetAck) return Reply::kAck;
      if (code == kOffsetCrcError) return Reply::kCrcError;
      *nakOffset = GetLittleEndian32(reply + 1);
      return Reply::kNak;
    }
  }

  // Sends `frame` until the loader answers it as `send` says; after an ACK reads the `count` bytes
  // it announced. A reopening of the port while the answer is due ends the request
  // (kFlushedByReopen) when `send.watchReopen`.
  Outcome Request(const std::vector<std::uint8_t>& frame, std::uint8_t* out, std::size_t count,
                  const Send& send = Send()) {
    termios before{};
    const termios* watch = nullptr;
    if (send.watchReopen && LineSettings(&before)) watch = &before;
    for (int sent = 0;; ++sent) {
      if (Stopped()) return Outcome::kStop;
      if (send.expect != Reply::kAck && sent >= kRefusalTries) {
        Error(Format("no %s for %s after %d requests", ReplyName(send.expect), Hex(frame.data(), frame.size()).c_str(),
                     sent));
        return Outcome::kStop;
      }
      if (sent > 0 || !send.alreadySent) {
        std::vector<std::uint8_t> bytes;
        if (sent == 0) bytes = send.before;
        if (sent == 0 && noisyRequests_ > 0) {
          --noisyRequests_;
          bytes.insert(bytes.begin(), std::begin(kNoise), std::end(kNoise));
        }
        bytes.insert(bytes.end(), frame.begin(), frame.end());
        if (sent == 0) bytes.insert(bytes.end(), send.after.begin(), send.after.end());
        if (bytes.size() != frame.size()) Sleep(kFaultSettleMs);
        pacer_.RequestGoingOut();
        Write(bytes.data(), bytes.size());
        ++report_.requests;
        if (sent > 0) ++report_.repeats;
      }
      std::uint32_t nakOffset = 0;
      const Reply reply = AwaitReply(MonotonicMs() + static_cast<std::uint64_t>(options_.retryMs), watch, &nakOffset);
      if (reply == Reply::kStop) return Outcome::kStop;
      if (reply == Reply::kReopened) return Outcome::kFlushedByReopen;
      if (reply == Reply::kNone) continue;
      if (reply == Reply::kBad) {
        Drain();
        continue;
      }
      if (reply != send.expect) {
        Error(Format("the loader answered %s with %s, not %s", Hex(frame.data(), frame.size()).c_str(),
                     ReplyName(reply), ReplyName(send.expect)));
        Drain();
        continue;
      }
      if (reply == Reply::kNak && options_.protocol == Protocol::kOffsetRequest && nakOffset != send.nakOffset) {
        Error(Format("NAK for offset %u, the request was for %u", nakOffset, send.nakOffset));
      }
      if (reply != Reply::kAck) {
        if (sent > 0) Drain();
        return Outcome::kServed;
      }
      std::size_t got = 0;
      bool reopened = false;
      if (Read(out, count, MonotonicMs() + options_.replyTimeoutMs, &got, watch, &reopened) == Outcome::kStop) {
        return Outcome::kStop;
      }
      if (got < count) {
        if (reopened) return Outcome::kFlushedByReopen;
        Error(Format("only %zu of %zu acknowledged bytes arrived (request %s)", got, count,
                     Hex(frame.data(), frame.size()).c_str()));
        Drain();
        continue;
      }
      if (sent > 0) Drain();
      return Outcome::kServed;
    }
  }

  // Takes a one-shot fault: true the first time it is asked for where it applies.
  bool Take(Fault fault, int block = -1) {
    const std::uint64_t bit = FaultBit(fault);
    if ((pendingFaults_ & bit) == 0) return false;
    pendingFaults_ &= ~bit;
    report_.faults.push_back(AppliedFault{fault, block});
    return true;
  }

  bool Pending(Fault fault) const { return (pendingFaults_ & FaultBit(fault)) != 0; }

  // ---- the chip ----

  bool WaitForLoader() {
    const std::int32_t rate = options_.firstRate;
    const bool ready = WaitLine([&](const termios& t) { return Raw(t) && SpeedIs(t, rate); }, deadlineMs_);
    if (!ready) {
      Error(rate != 0 ? Format("the loader never opened the line raw at %d baud", rate)
                      : std::string("the loader never opened the line raw"));
      return false;
    }
    // A visible speed change is the open's last step; otherwise let its flushes pass first.
    termios settings{};
    LineSettings(&settings);
    if (!options_.verifyLineSpeed || rate == 0 || rate == 38400) Sleep(kSettleMs);  // 38400: a new pty's speed
    firstSettings_ = settings;
    report_.lineReady = true;
    const std::int32_t lineRate = options_.verifyLineSpeed ? SpeedToRate(cfgetospeed(&settings)) : 0;
    pacer_.SetRate(lineRate != 0 ? lineRate : rate);
    return true;
  }

  std::vector<std::uint8_t> HeaderRequest(std::uint32_t offset, bool again) const {
    if (options_.protocol == Protocol::kLengthRequest) return LengthFrame(again ? 17 : 16);
    return OffsetFrame(16, offset);
  }

  std::vector<std::uint8_t> DataRequest(std::uint16_t count, std::uint32_t offset) const {
    return options_.protocol == Protocol::kLengthRequest ? LengthFrame(count) : OffsetFrame(count, offset);
  }

  // Asks for the header at `offset` until its CRC-32 holds. False when stopped or given up.
  bool FetchHeader(std::uint32_t offset, std::uint8_t* header) {
    for (int attempt = 0; attempt <= kHeaderRetries; ++attempt) {
      if (Request(HeaderRequest(offset, attempt > 0), header, kHeaderSize) != Outcome::kServed) return false;
      if (HeaderCrcOk(header)) return true;
      Error(Format("block header with a wrong CRC-32: %s", Hex(header, kHeaderSize).c_str()));
    }
    Error("gave up on a block header");
    return false;
  }

  void Record(const std::uint8_t* header, std::uint32_t chipOffset, bool fromLoader) {
    BlockRecord block;
    block.chipOffset = chipOffset;
    block.command = GetLittleEndian32(header);
    block.address = GetLittleEndian32(header + 4);
    block.payloadLength = GetLittleEndian16(header + 8);
    block.fromLoader = fromLoader;
    report_.blocks.push_back(block);
    if (!fromLoader) report_.assembled.insert(report_.assembled.end(), header, header + kHeaderSize);
    if (!fromLoader) pacer_.ImageStarted();
  }

  bool IsSwitchCommand(const std::uint8_t* header) const {
    return !switched_ && GetLittleEndian32(header) == kCmdRegisters &&
           GetLittleEndian16(header + 8) == kSwitchPayloadSize;
  }

  // The 52 bytes of the switch command for `rate`: six register writes and their CRC-32.
  static void ExpectedSwitchPayload(const SwitchValues& values, std::uint8_t* payload) {
    const std::uint32_t pairValues[6] = {values.divisor, values.prescale, kFixedSwitchValues[0],
                                         kFixedSwitchValues[1], kFixedSwitchValues[2], kFixedSwitchValues[3]};
    for (std::uint32_t pair = 0; pair < 6; ++pair) {
      PutLittleEndian32(payload + 8 * pair, kUartRegisterBase + pair);
      PutLittleEndian32(payload + 8 * pair + 4, pairValues[pair]);
    }
    PutBigEndian32(payload + 48, Crc32(payload, 48));
  }

  // Checks the register writes of a switch command (`count` of its bytes, from the start);
  // returns the rate their first two values set, 0 if none.
  std::int32_t CheckSwitchPayload(const std::uint8_t* payload, std::size_t count) {
    for (const SwitchValues& values : kSwitchRates) {
      if (count < 16 || GetLittleEndian32(payload + 4) != values.divisor ||
          GetLittleEndian32(payload + 12) != values.prescale) {
        continue;
      }
      std::uint8_t expected[kSwitchPayloadSize];
      ExpectedSwitchPayload(values, expected);
      std::size_t first = 0;
      while (first < count && expected[first] == payload[first]) ++first;
      if (first == count) {
        report_.switchPayloadChecked = true;
      } else if (first >= 48) {
        Error(Format("switch payload CRC-32 %08x, computed %08x", GetBigEndian32(payload + 48), Crc32(payload, 48)));
      } else {
        Error(Format("switch payload differs at byte %zu: %s", first, Hex(payload, count).c_str()));
      }
      return values.rate;
    }
    Error(Format("switch to no known rate: %s", Hex(payload, count).c_str()));
    return 0;
  }

  // The chip has the switch command's header; it fetches the register writes, applies them and
  // waits for the loader to come back on the line at the new rate. Returns the payload bytes it
  // asked for (they count among the chip's offsets), -1 when stopped.
  int Switch(const std::uint8_t* header, std::uint32_t payloadOffset) {
    report_.switchSeen = true;
    static const std::uint8_t kExpected[12] = {5, 0, 0, 0, 0, 0, 0, 0, 52, 0, 0, 0};
    if (std::memcmp(header, kExpected, sizeof kExpected) != 0) {
      Error(Format("switch command header %s", Hex(header, kHeaderSize).c_str()));
    }
    const bool offsetProtocol = options_.protocol == Protocol::kOffsetRequest;
    std::uint16_t want = kSwitchPayloadSize;
    if (Take(Fault::kSwitchPayload20)) {
      if (offsetProtocol) {
        want = 20;
      } else if (Request(LengthFrame(20), nullptr, 0) != Outcome::kServed) {
        return -1;  // the loader acknowledges 20 and serves nothing; the chip then asks for 52
      }
    }
    if (offsetProtocol && Take(Fault::kSwitchAnnounce) && Request(AnnounceFrame(), nullptr, 0) != Outcome::kServed) {
      return -1;
    }
    if (offsetProtocol && Take(Fault::kSwitchReject)) {
      Send refused;
      refused.expect = Reply::kNak;
      refused.nakOffset = payloadOffset;
      if (Request(OffsetFrame(want, payloadOffset, kErrResend), nullptr, 0, refused) != Outcome::kServed) return -1;
    }
    std::uint8_t payload[kSwitchPayloadSize] = {};
    Send send;
    send.watchReopen = true;
    const Outcome outcome = Request(DataRequest(want, payloadOffset), payload, want, send);
    if (outcome == Outcome::kStop) return -1;
    std::int32_t rate = 0;
    if (outcome == Outcome::kServed) {
      rate = CheckSwitchPayload(payload, want);
    } else {
      // On a UART the loader's close would have drained these bytes; a pty drops them.
      report_.switchPayloadFlushed = true;
      termios now{};
      LineSettings(&now);
      rate = options_.secondRate != 0 ? options_.secondRate : SpeedToRate(cfgetospeed(&now));
      Note(Format("the switch payload was flushed by the loader's reopening of the pty; taking %d baud", rate));
    }
    report_.switchRate = rate;
    if (options_.secondRate != 0 && rate != options_.secondRate) {
      Error(Format("the switch named %d baud, expected %d", rate, options_.secondRate));
    }
    switched_ = true;

    const bool reopened = WaitLine(
        [&](const termios& t) { return Raw(t) && (t.c_cflag & CRTSCTS) != 0 && SpeedIs(t, rate); },
        MonotonicMs() + kReopenWaitMs);
    if (Stopped()) return -1;
    if (!reopened) {
      Error(Format("the loader did not reopen the line raw with flow control at %d baud", rate));
    } else {
      report_.secondLineOk = true;
    }
    termios settings{};
    LineSettings(&settings);
    if (!options_.verifyLineSpeed || cfgetospeed(&settings) == cfgetospeed(&firstSettings_)) Sleep(kSettleMs);
    pacer_.SetRate(rate);
    pacer_.RestartWindow();  // the stats cover the line at its final rate
    return want;
  }

  // Asks for `count` bytes at `offset` again and checks that they are `first` once more.
  bool FetchAgain(const std::vector<std::uint8_t>& frame, const std::uint8_t* first, std::size_t count,
                  const char* what, const Send& send = Send()) {
    std::vector<std::uint8_t> again(count);
    if (Request(frame, again.data(), count, send) != Outcome::kServed) return false;
    if (std::memcmp(again.data(), first, count) != 0) Error(Format("%s sent again differs from the first", what));
    return true;
  }

  // Length protocol: the faults of the session's first request.
  bool FirstRequestFaults() {
    if (Take(Fault::kAaFirst)) {
      std::vector<std::uint8_t> frame = LengthFrame(kHeaderSize);
      frame[0] = 0xAA;  // acknowledged, and then the loader waits for a header byte again
      if (Request(frame, nullptr, 0) != Outcome::kServed) return false;
    }
    const bool reject = options_.secondRate != 0 && Take(Fault::kSwitchReject);
    if (reject || Take(Fault::kDamagedFirst)) {
      Send refused;
      refused.expect = Reply::kNak;
      if (Request(DamagedLengthFrame(kHeaderSize), nullptr, 0, refused) != Outcome::kServed) return false;
    }
    return true;
  }

  // Offset protocol: probes before the image's start and past its end, where the loader serves
  // zeros, made once the whole image is in (`imageBase`: chip offset of its first byte).
  bool ProbeOutsideImage(std::uint32_t imageBase) {
    const std::vector<std::uint8_t>& image = report_.assembled;
    struct Probe {
      std::int64_t from;  // image offset
      std::uint16_t count;
    };
    const Probe probes[] = {{-8, 32}, {static_cast<std::int64_t>(image.size()) - 8, 40}};
    for (const Probe& probe : probes) {
      if (probe.from + imageBase < 0) continue;
      std::vector<std::uint8_t> got(probe.count), expected(probe.count, 0);
      for (std::size_t i = 0; i < probe.count; ++i) {
        const std::int64_t at = probe.from + static_cast<std::int64_t>(i);
        if (at >= 0 && at < static_cast<std::int64_t>(image.size())) expected[i] = image[static_cast<std::size_t>(at)];
      }
      const auto offset = static_cast<std::uint32_t>(probe.from + imageBase);
      if (Request(OffsetFrame(probe.count, offset), got.data(), got.size()) != Outcome::kServed) return false;
      if (got != expected) {
        Error(Format("outside the image at offset %u: %s", offset, Hex(got.data(), got.size()).c_str()));
      }
    }
    return true;
  }

  enum class Step { kGoOn, kRestart, kStop };

  // Offset protocol: faults placed after an image block's header.
  Step OffsetFaultsAfterHeader(std::uint32_t offset, int block, std::uint16_t length) {
    if (block == 0 && Take(Fault::kAnnounceTransfer, block) && Request(AnnounceFrame(), nullptr, 0) != Outcome::kServed) {
      return Step::kStop;
    }
    if (block < 2 && length != 0) return Step::kGoOn;
    const std::uint32_t next = offset + kHeaderSize;
    if (Take(Fault::kErrorRestart, block)) {
      if (Request(OffsetFrame(0, next, kErrRestart), nullptr, 0) != Outcome::kServed) return Step::kStop;
      return Step::kRestart;
    }
    if (Take(Fault::kErrorRestartData, block)) {
      Send refused;
      refused.expect = Reply::kNak;
      refused.nakOffset = next;
      if (Request(OffsetFrame(kHeaderSize, next, kErrRestart), nullptr, 0, refused) != Outcome::kServed) {
        return Step::kStop;
      }
      return Step::kRestart;
    }
    return Step::kGoOn;
  }

  // Offset protocol: refused requests placed before a payload piece.
  bool OffsetFaultsBeforePiece(std::uint16_t piece, std::uint32_t at, int block) {
    if (Take(Fault::kBadCrc8, block)) {
      std::vector<std::uint8_t> frame = OffsetFrame(piece, at);
      frame[9] ^= 0xFF;
      Send refused;
      refused.expect = Reply::kCrcError;
      if (Request(frame, nullptr, 0, refused) != Outcome::kServed) return false;
    }
    if (Take(Fault::kErrorResend, block)) {
      Send refused;
      refused.expect = Reply::kNak;
      refused.nakOffset = at;
      if (Request(OffsetFrame(piece, at, kErrResend), nullptr, 0, refused) != Outcome::kServed) return false;
    }
    return true;
  }

  // Fetches the blocks from `offset` on until the image's last block; report_.completed when the
  // chip ended the exchange and the loader acknowledged it.
  void FetchImage(std::uint32_t offset) {
    const bool lengthProtocol = options_.protocol == Protocol::kLengthRequest;
    if (lengthProtocol && !FirstRequestFaults()) return;
    std::vector<std::uint8_t> payload;
    std::uint32_t imageBase = offset;  // chip offset of the image's first byte
    bool baseKnown = false;
    int blockIndex = 0;
    for (;;) {
      std::uint8_t header[kHeaderSize];
      if (!FetchHeader(offset, header)) return;
      if (IsSwitchCommand(header)) {
        Record(header, offset, true);
        const int taken = Switch(header, offset + kHeaderSize);
        if (taken < 0) return;
        offset += kHeaderSize + static_cast<std::uint32_t>(taken);
        continue;
      }
      if (!baseKnown) {
        imageBase = offset;
        baseKnown = true;
      }
      Record(header, offset, false);
      const int block = blockIndex++;
      const std::uint32_t command = GetLittleEndian32(header);
      const std::uint16_t length = GetLittleEndian16(header + 8);
      // A block whose header leaves the loader expecting the payload next.
      const bool plain = command != kCmdHeaderOnly && length > 0 && command != kCmdEntry && command != 6;
      if (!lengthProtocol) {
        const Step step = OffsetFaultsAfterHeader(offset, block, length);
        if (step == Step::kStop) return;
        if (step == Step::kRestart) {
          // The loader counts offsets from the image's start again; the chip starts over.
          ++report_.restarts;
          report_.assembled.clear();
          std::erase_if(report_.blocks, [](const BlockRecord& b) { return !b.fromLoader; });
          offset = report_.synced ? static_cast<std::uint32_t>(kHeaderSize) : 0;
          imageBase = offset;
          blockIndex = 0;
          continue;
        }
      } else if (plain && length != 17 && Take(Fault::kHeaderAgain, block)) {
        if (!FetchAgain(LengthFrame(17), header, kHeaderSize, "the header")) return;
      }
      offset += kHeaderSize;
      if (command == kCmdHeaderOnly) continue;
      if (length == 0) {
        if (!lengthProtocol && Take(Fault::kOutsideImage, block) && !ProbeOutsideImage(imageBase)) return;
        // The last block: the chip reports the end by asking for nothing.
        Send send;
        if (Take(Fault::kDamagedEnd, block)) {
          if (lengthProtocol) {
            send.before = DamagedLengthFrame(0);
          } else {
            std::vector<std::uint8_t> frame = DataRequest(0, offset);
            frame[9] ^= 0xFF;
            Send refused;
            refused.expect = Reply::kCrcError;
            if (Request(frame, nullptr, 0, refused) != Outcome::kServed) return;
          }
        }
        if (Request(DataRequest(0, offset), nullptr, 0, send) == Outcome::kServed) report_.completed = true;
        return;
      }
      payload.assign(length, 0);
      int queued = 0;
      for (std::uint32_t done = 0; done < length;) {
        std::uint32_t piece = length - done;
        if (!lengthProtocol && options_.maxRequest > 0) piece = std::min<std::uint32_t>(piece, options_.maxRequest);
        const auto count = static_cast<std::uint16_t>(piece);
        Send send;
        if (lengthProtocol && plain) {
          for (Fault unserved : {Fault::kOddCount, Fault::kEvenCount}) {
            const std::uint16_t odd = unserved == Fault::kOddCount ? 0x31 : 0x30;
            if (length != 0x30 && length != 0x31 && Take(unserved, block) &&
                Request(LengthFrame(odd), nullptr, 0) != Outcome::kServed) {
              return;
            }
          }
          if (length != 16 && (Take(Fault::kQueued3, block) ? (queued = 3) : Take(Fault::kQueued2, block) ? (queued = 2) : 0)) {
            for (int i = 0; i < queued; ++i) {
              const std::vector<std::uint8_t> frame = LengthFrame(kHeaderSize);
              send.after.insert(send.after.end(), frame.begin(), frame.end());
            }
          }
          if (Take(Fault::kDamagedRequest, block)) send.before = DamagedLengthFrame(length);
          if (Take(Fault::kFillerFrame, block)) send.before.insert(send.before.end(), 5, kLengthHeader);
        } else if (!lengthProtocol && done == 0 && !OffsetFaultsBeforePiece(count, offset + done, block)) {
          return;
        }
        const std::vector<std::uint8_t> frame = DataRequest(count, offset + done);
        if (Request(frame, payload.data() + done, piece, send) != Outcome::kServed) return;
        if (!lengthProtocol && done == 0 && Take(Fault::kRepeatOffset, block) &&
            !FetchAgain(frame, payload.data(), piece, "a repeated piece")) {
          return;
        }
        done += piece;
      }
      if (queued > 0) {
        // The queued header requests make the loader start this block over: its header (once
        // per queued request after the first), then the payload when the chip asks for it.
        Send answered;
        answered.alreadySent = true;
        for (int i = 1; i < queued; ++i) {
          if (!FetchAgain(LengthFrame(kHeaderSize), header, kHeaderSize, "the header", answered)) return;
        }
        if (!FetchAgain(LengthFrame(length), payload.data(), length, "the payload")) return;
      }
      if (lengthProtocol && plain && length % 2 == 0 && length != 16 && Take(Fault::kPayloadAgain, block) &&
          !FetchAgain(LengthFrame(static_cast<std::uint16_t>(length + 1)), payload.data(), length, "the payload")) {
        return;
      }
      report_.assembled.insert(report_.assembled.end(), payload.begin(), payload.end());
      offset += length;
    }
  }

  void RunLengthRequest() { FetchImage(0); }

  void RunOffsetRequest() {
    if ((options_.announce || Take(Fault::kAnnounceSync)) && Request(AnnounceFrame(), nullptr, 0) != Outcome::kServed) {
      return;
    }
    if (Take(Fault::kSyncErrors)) {
      Send refused;
      refused.expect = Reply::kNak;
      for (int i = 0; i < 6; ++i) {
        if (Request(OffsetFrame(kHeaderSize, 0, kErrResend), nullptr, 0, refused) != Outcome::kServed) return;
      }
      // The seventh ends the loader's synchronisation unanswered, before any boot block: the
      // image then starts at offset 0.
      const std::vector<std::uint8_t> seventh = OffsetFrame(kHeaderSize, 0, kErrResend);
      Write(seventh.data(), seventh.size());
      ++report_.requests;
      std::uint8_t scratch[16];
      std::size_t got = 0;
      if (Read(scratch, sizeof scratch, MonotonicMs() + static_cast<std::uint64_t>(options_.retryMs), &got) ==
          Outcome::kStop) {
        return;
      }
      if (got > 0) Error(Format("the seventh refused request was answered: %s", Hex(scratch, got).c_str()));
      FetchImage(0);
      return;
    }
    for (int i = 0; i < std::max(options_.syncRequests, 1); ++i) {
      std::uint8_t boot[kHeaderSize];
      if (Request(OffsetFrame(kHeaderSize, 0), boot, sizeof boot) != Outcome::kServed) return;
      static const std::uint8_t kBootBlock[kHeaderSize] = {7, 0, 0, 0, 0x70, 0, 0, 0, 0, 0, 0, 0, 0x5b, 0x88, 0xf8, 0xba};
      if (!HeaderCrcOk(boot) || std::memcmp(boot, kBootBlock, sizeof boot) != 0) {
        Error(Format("boot block %s", Hex(boot, sizeof boot).c_str()));
      }
      if (i == 0) Record(boot, 0, true);
      report_.synced = true;
    }
    FetchImage(kHeaderSize);
  }

  const Options& options_;
  int master_;
  std::uint64_t deadlineMs_;
  const std::function<bool()>& stop_;
  Report& report_;
  termios firstSettings_{};
  bool switched_ = false;
  unsigned strayBytes_ = 0;
  std::uint64_t pendingFaults_ = options_.faults;
  int noisyRequests_ = 0;
  Pacer pacer_{options_.pace, options_.loaderPid};
};

}  // namespace

std::uint64_t MonotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
}

std::int32_t SpeedToRate(unsigned speed) {
  for (const SpeedEntry& entry : kSpeeds) {
    if (entry.speed == speed) return entry.rate;
  }
  return 0;
}

const char* FaultName(Fault fault) {
  return fault < Fault::kCount ? kFaultTable[static_cast<unsigned>(fault)].name : "?";
}

const char* FaultHelp(Fault fault) {
  return fault < Fault::kCount ? kFaultTable[static_cast<unsigned>(fault)].help : "?";
}

bool ParseFaults(const std::string& text, std::uint64_t* faults, std::string* error) {
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string name = text.substr(start, comma - start);
    unsigned index = 0;
    while (index < static_cast<unsigned>(Fault::kCount) && name != kFaultTable[index].name) ++index;
    if (index == static_cast<unsigned>(Fault::kCount)) {
      *error = "unknown fault '" + name + "'";
      return false;
    }
    *faults |= FaultBit(static_cast<Fault>(index));
    start = comma + 1;
  }
  return true;
}

Session::Session(const Options& options) : options_(options) {}

Session::~Session() {
  if (slave_ >= 0) close(slave_);
  if (master_ >= 0) close(master_);
}

std::string Session::Open() {
  master_ = posix_openpt(O_RDWR | O_NOCTTY);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
    error_ = Format("cannot open a pseudo-terminal: %s", std::strerror(errno));
    return "";
  }
  char path[128];
  if (ptsname_r(master_, path, sizeof path) != 0) {
    error_ = Format("ptsname failed: %s", std::strerror(errno));
    return "";
  }
  slave_ = open(path, O_RDWR | O_NOCTTY);
  if (slave_ < 0) {
    error_ = Format("cannot open %s: %s", path, std::strerror(errno));
    return "";
  }
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  // A loader started by fork/exec must not inherit the chip's ends of the line.
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  fcntl(slave_, F_SETFD, FD_CLOEXEC);
  return path;
}

Report Session::Run(std::uint64_t deadlineMs, const std::function<bool()>& stop) {
  Report report;
  if (master_ < 0) {
    report.errors.push_back("the pseudo-terminal is not open");
    return report;
  }
  Chip chip(options_, master_, deadlineMs, stop, report);
  chip.Run();
  return report;
}

}  // namespace chipsim
