// What the chips of both protocols share: requests repeated until the loader answers them as
// expected, block headers checked by their CRC-32, the image's bytes assembled, the baud-rate
// switch followed, and the faults taken where they apply. length_chip.h and offset_chip.h add
// each protocol's frames and its walk through the image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <termios.h>
#include <vector>

#include "chipsim/line.h"
#include "chipsim/options.h"
#include "chipsim/report.h"

namespace chipsim {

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
  Chip(const Options& options, Line& line, Report& report);
  virtual ~Chip() = default;
  Chip(const Chip&) = delete;
  Chip& operator=(const Chip&) = delete;

  // Plays the chip from the loader's opening of the line to the end of the exchange.
  void Run();

 protected:
  // ---- what each protocol supplies ----
  // The exchange, once the loader has opened the line.
  virtual void Play() = 0;
  virtual std::vector<std::uint8_t> HeaderRequest(std::uint32_t offset, bool again) const = 0;
  virtual std::vector<std::uint8_t> DataRequest(std::uint16_t count, std::uint32_t offset) const = 0;
  // Waits for the loader's reply to a request; a NAK's offset goes to *nakOffset.
  virtual Reply AwaitReply(std::uint64_t untilMs, const termios* watch, std::uint32_t* nakOffset) = 0;
  // Faults between the switch command's header and the request for its payload, which they may
  // shorten (*want). False when stopped.
  virtual bool BeforeSwitchPayload(std::uint32_t payloadOffset, std::uint16_t* want) = 0;

  // ---- shared ----
  // Sends `frame` until the loader answers it as `send` says; after an ACK reads the `count` bytes
  // it announced. A reopening of the port while the answer is due ends the request
  // (kFlushedByReopen) when `send.watchReopen`.
  Outcome Request(const std::vector<std::uint8_t>& frame, std::uint8_t* out, std::size_t count,
                  const Send& send = Send());
  // Asks with `frame` for `count` bytes again and checks that they are `first` once more.
  bool FetchAgain(const std::vector<std::uint8_t>& frame, const std::uint8_t* first, std::size_t count,
                  const char* what, const Send& send = Send());
  // Fetches the header at *offset; a switch command found there is followed, *offset moved past
  // it and the next header fetched. False when stopped or given up.
  bool FetchImageHeader(std::uint32_t* offset, std::uint8_t* header);
  // Books a header: among the blocks, and among the image's bytes unless it is the loader's own.
  void Record(const std::uint8_t* header, std::uint32_t chipOffset, bool fromLoader);
  // Discards what the loader sends until it has been quiet for a while: the answers to requests
  // that the chip repeated before the first answer came.
  void Drain();
  // Takes a one-shot fault: true the first time it is asked for where it applies.
  bool Take(Fault fault, int block = -1);
  // The unplug fault, when it is asked for at `point`: closes the line and books where. True
  // when it did; the chip then stops.
  bool UnplugAt(UnplugPoint point, int block = -1);
  // To be called whenever the image's bytes grew (`block`: the block they belong to): once the
  // middle of the transfer is reached, calls Options::atHalfImage and takes the unplug fault
  // there. False when the chip unplugged.
  bool ImageGrew(int block);

  // Reads the loader's next byte, the first of a reply, by `untilMs`. False when none came, with
  // *ended saying why: kNone, kReopened or kStop.
  bool ReplyByte(std::uint64_t untilMs, const termios* watch, std::uint8_t* code, Reply* ended);

  void Error(const std::string& text) { report_.errors.push_back(text); }
  void Note(const std::string& text) { report_.notes.push_back(text); }
  static const char* ReplyName(Reply reply);

  const Options& options_;
  Line& line_;
  Report& report_;
  unsigned strayBytes_ = 0;  // loader bytes that answered no request

 private:
  bool WaitForLoader();
  // Behind a UART: the start marker, then the first rate on the line.
  bool WaitForUart();
  // After the switch's payload: waits for the loader to come back at `rate`.
  void FollowSwitch(std::int32_t rate);
  bool FetchHeader(std::uint32_t offset, std::uint8_t* header);
  // Follows the switch command whose header the chip has; returns the payload bytes it asked for
  // (they count among the chip's offsets), -1 when stopped, kSwitchAgain when the loader fell
  // back to the first rate and the chip is to ask for the command again.
  static constexpr int kSwitchAgain = -2;
  int Switch(const std::uint8_t* header, std::uint32_t payloadOffset);
  // The switch-silent fault, right after the chip followed the switch: silent at the second rate
  // until the loader falls back to the first. False when stopped or the fallback did not come.
  bool AwaitFallback();
  // The silent fault: not a word more until the run ends.
  void FallSilent();

  termios firstSettings_{};
  bool switched_ = false;
  bool halfReached_ = false;
  std::uint64_t pendingFaults_;
  int noisyRequests_ = 0;
};

}  // namespace chipsim
