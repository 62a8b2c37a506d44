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

class Chip {
 public:
  Chip(const Options& options, int master, std::uint64_t deadlineMs, const std::function<bool()>& stop,
       Report& report)
      : options_(options), master_(master), deadlineMs_(deadlineMs), stop_(stop), report_(report) {}

  void Run() {
    if (!WaitForLoader()) return;
    if (options_.protocol == Protocol::kLengthRequest) {
      RunLengthRequest();
    } else {
      RunOffsetRequest();
    }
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
      const int ready = poll(&wait, 1, static_cast<int>(std::min<std::uint64_t>(untilMs - now, slice)));
      if (ready > 0) {
        const ssize_t n = read(master_, out + *got, want - *got);
        if (n > 0) {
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
        if (n > 0) *got += static_cast<std::size_t>(n);
        if (*got < want) *reopened = true;
        break;
      }
    }
    return Outcome::kServed;
  }

  void Write(const std::uint8_t* bytes, std::size_t count) {
    while (count > 0) {
      const ssize_t n = write(master_, bytes, count);
      if (n > 0) {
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

  std::vector<std::uint8_t> OffsetFrame(std::uint16_t count, std::uint32_t offset) const {
    std::vector<std::uint8_t> frame(10);
    frame[0] = kOffsetHeader;
    PutLittleEndian16(&frame[1], count);
    PutLittleEndian32(&frame[3], offset);
    PutLittleEndian16(&frame[7], 0);  // no error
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

  enum class Reply { kAck, kRefused, kNone, kReopened, kStop };

  // Waits for the loader's reply code to a request.
  Reply AwaitReply(std::uint64_t untilMs, const termios* watch) {
    for (;;) {
      std::uint8_t code = 0;
      std::size_t got = 0;
      bool reopened = false;
      if (Read(&code, 1, untilMs, &got, watch, &reopened) == Outcome::kStop) return Reply::kStop;
      if (reopened) return Reply::kReopened;
      if (got == 0) return Reply::kNone;
      if (options_.protocol == Protocol::kLengthRequest) {
        if (code == kLengthAck) return Reply::kAck;
        if (code == kLengthNak) {
          Error("the loader answered a valid length request with NAK");
          return Reply::kRefused;
        }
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
        return Reply::kRefused;
      }
      if (Crc8(reply, rest) != reply[rest]) {
        Error(Format("reply with a wrong CRC-8: %s", Hex(reply, rest + 1).c_str()));
        return Reply::kRefused;
      }
      if (code == kOffsetAck) return Reply::kAck;
      if (code == kOffsetNak) {
        Error(Format("the loader refused a valid request (NAK for offset %u)", GetLittleEndian32(reply + 1)));
      } else {
        Error("the loader reported a CRC error on a valid request");
      }
      return Reply::kRefused;
    }
  }

  // Sends `frame` until the loader acknowledges it, then reads the `count` bytes it announced.
  // With `watchReopen`, a reopening of the port by the loader while the answer is due ends the
  // request (kFlushedByReopen).
  Outcome Request(const std::vector<std::uint8_t>& frame, std::uint8_t* out, std::size_t count,
                  bool watchReopen = false) {
    termios before{};
    const termios* watch = nullptr;
    if (watchReopen && LineSettings(&before)) watch = &before;
    for (int sent = 0;; ++sent) {
      if (Stopped()) return Outcome::kStop;
      Write(frame.data(), frame.size());
      ++report_.requests;
      if (sent > 0) ++report_.repeats;
      const Reply reply = AwaitReply(MonotonicMs() + static_cast<std::uint64_t>(options_.retryMs), watch);
      if (reply == Reply::kStop) return Outcome::kStop;
      if (reply == Reply::kReopened) return Outcome::kFlushedByReopen;
      if (reply == Reply::kNone) continue;
      if (reply == Reply::kRefused) {
        Drain();
        continue;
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
  }

  bool IsSwitchCommand(const std::uint8_t* header) const {
    return !switched_ && GetLittleEndian32(header) == kCmdRegisters &&
           GetLittleEndian16(header + 8) == kSwitchPayloadSize;
  }

  // Checks the register writes of a switch command; returns the rate they set, 0 if none.
  std::int32_t CheckSwitchPayload(const std::uint8_t* payload) {
    bool ok = true;
    if (Crc32(payload, 48) != GetBigEndian32(payload + 48)) {
      Error(Format("switch payload CRC-32 %08x, computed %08x", GetBigEndian32(payload + 48), Crc32(payload, 48)));
      ok = false;
    }
    for (std::uint32_t pair = 0; pair < 6; ++pair) {
      const std::uint32_t address = GetLittleEndian32(payload + 8 * pair);
      if (address != kUartRegisterBase + pair) {
        Error(Format("switch pair %u writes address %08x", pair + 1, address));
        ok = false;
      }
    }
    for (std::uint32_t pair = 2; pair < 6; ++pair) {
      const std::uint32_t value = GetLittleEndian32(payload + 8 * pair + 4);
      if (value != kFixedSwitchValues[pair - 2]) {
        Error(Format("switch pair %u writes %u", pair + 1, value));
        ok = false;
      }
    }
    std::int32_t rate = 0;
    for (const SwitchValues& values : kSwitchRates) {
      if (GetLittleEndian32(payload + 4) == values.divisor && GetLittleEndian32(payload + 12) == values.prescale) {
        rate = values.rate;
      }
    }
    if (rate == 0) {
      Error(Format("switch to no known rate: %s", Hex(payload, kSwitchPayloadSize).c_str()));
      ok = false;
    }
    report_.switchPayloadChecked = ok;
    return rate;
  }

  // The chip has the switch command's header; it fetches the register writes, applies them and
  // waits for the loader to come back on the line at the new rate.
  bool Switch(const std::uint8_t* header, std::uint32_t payloadOffset) {
    report_.switchSeen = true;
    static const std::uint8_t kExpected[12] = {5, 0, 0, 0, 0, 0, 0, 0, 52, 0, 0, 0};
    if (std::memcmp(header, kExpected, sizeof kExpected) != 0) {
      Error(Format("switch command header %s", Hex(header, kHeaderSize).c_str()));
    }
    std::uint8_t payload[kSwitchPayloadSize] = {};
    const Outcome outcome = Request(DataRequest(kSwitchPayloadSize, payloadOffset), payload, sizeof payload, true);
    if (outcome == Outcome::kStop) return false;
    std::int32_t rate = 0;
    if (outcome == Outcome::kServed) {
      rate = CheckSwitchPayload(payload);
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
    if (Stopped()) return false;
    if (!reopened) {
      Error(Format("the loader did not reopen the line raw with flow control at %d baud", rate));
    } else {
      report_.secondLineOk = true;
    }
    termios settings{};
    LineSettings(&settings);
    if (!options_.verifyLineSpeed || cfgetospeed(&settings) == cfgetospeed(&firstSettings_)) Sleep(kSettleMs);
    return true;
  }

  // Fetches the blocks from `offset` on until the image's last block; true when the chip ended
  // the exchange and the loader acknowledged it.
  void FetchImage(std::uint32_t offset) {
    std::vector<std::uint8_t> payload;
    for (;;) {
      std::uint8_t header[kHeaderSize];
      if (!FetchHeader(offset, header)) return;
      if (IsSwitchCommand(header)) {
        Record(header, offset, true);
        if (!Switch(header, offset + kHeaderSize)) return;
        offset += kHeaderSize + kSwitchPayloadSize;
        continue;
      }
      Record(header, offset, false);
      offset += kHeaderSize;
      const std::uint32_t command = GetLittleEndian32(header);
      const std::uint16_t length = GetLittleEndian16(header + 8);
      if (command == kCmdHeaderOnly) continue;
      if (length == 0) {
        // The last block: the chip reports the end by asking for nothing.
        if (Request(DataRequest(0, offset), nullptr, 0) == Outcome::kServed) report_.completed = true;
        return;
      }
      payload.assign(length, 0);
      for (std::uint32_t done = 0; done < length;) {
        std::uint32_t piece = length - done;
        if (options_.protocol == Protocol::kOffsetRequest && options_.maxRequest > 0) {
          piece = std::min<std::uint32_t>(piece, options_.maxRequest);
        }
        if (Request(DataRequest(static_cast<std::uint16_t>(piece), offset + done), payload.data() + done, piece) !=
            Outcome::kServed) {
          return;
        }
        done += piece;
      }
      report_.assembled.insert(report_.assembled.end(), payload.begin(), payload.end());
      offset += length;
    }
  }

  void RunLengthRequest() { FetchImage(0); }

  void RunOffsetRequest() {
    if (options_.announce && Request(AnnounceFrame(), nullptr, 0) != Outcome::kServed) return;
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
