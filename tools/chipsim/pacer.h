// The chip's side of the line: moves bytes at a real UART's pace when asked to, counts them, and
// times the download for the stats line.
//
// A UART with 8 data bits, no parity and one stop bit spends 10 bit times on a byte, so at R baud
// a byte occupies the line for 10/R s. Paced, the chip's own bytes reach the pty in pieces of up to
// 16 bytes, each at the end of its last byte's time on the wire (a "line free at" clock), as a
// UART's receive FIFO would hand them on; and the loader's bytes are handed to the
// chip's logic only once they would have crossed the wire, back to back from the moment they were
// read or from the end of the previous byte, whichever is later.
#pragma once

#include <cstddef>
#include <cstdint>
#include <poll.h>

#include "ptyline/pty_line.h"

namespace chipsim {

// Monotonic nanoseconds.
using ptyline::MonotonicNs;

// Sleeps until `deadlineNs` on the monotonic clock: an absolute-deadline sleep for the bulk, so
// that successive waits do not drift, and, with `spin`, a short spin for the last stretch, since
// the kernel wakes a sleeper tens of microseconds late while a byte at 3000000 baud lasts 3.3 us.
void SleepUntilNs(std::int64_t deadlineNs, bool spin = true);

// CPU time (user + system) the process `pid` has used, in nanoseconds; -1 when unknown. Taken from
// /proc/PID/schedstat where it exists (nanosecond resolution), else from /proc/PID/stat (clock ticks).
std::int64_t ProcessCpuNs(int pid);

// What one download cost in its steady state: from the chip's first request after the image's first
// block header (synchronisation and baud-rate switch are over by then, and so are the requests
// that the loader leaves unanswered while it starts or ends synchronisation) to the answer to the
// chip's last request.
struct TransferStats {
  bool valid = false;              // the window opened and the download completed
  std::int32_t rate = 0;           // baud rate of the line in the window (0: not known)
  bool paced = false;
  std::int64_t elapsedNs = 0;
  std::uint64_t chipToLoader = 0;  // every byte, requests and noise included
  std::uint64_t loaderToChip = 0;  // every byte, replies, headers and payloads included
  std::uint32_t requests = 0;      // request frames written, repeats included
  std::int64_t loaderCpuNs = -1;   // -1: no loader process to look at
};

class Pacer {
 public:
  // `pace`: hold bytes to the line's rate once SetRate has named one. `loaderPid`: the loader's
  // process, whose CPU time the stats report (0: none). `spin`: end waits by spinning.
  Pacer(bool pace, int loaderPid, bool spin = true);
  bool spinning() const { return spin_; }

  // The line now runs at `rate` baud (0: unknown, no pacing). Both directions are idle from now.
  void SetRate(std::int32_t rate);
  std::int32_t rate() const { return rate_; }
  bool pacing() const { return pace_ && rate_ > 0; }

  // Chip to loader. BeginWrite before the bytes of one write; then, in turn, AwaitDue(left) waits
  // until the next piece of the `left` bytes has crossed the wire and tells its size, and Sent(n)
  // books the n bytes that reached the pty. Unpaced, AwaitDue returns `left` at once.
  void BeginWrite();
  std::size_t AwaitDue(std::size_t left);
  void Sent(std::size_t count);
  // Chip to loader through a USB adapter, which holds the bytes itself (see AdapterBuffer): the
  // `count` bytes go onto the wire back to back from now or the end of the previous ones, and
  // crossedNs[i] tells when byte i has crossed (unpaced: now). Delivered: bytes reached the pty.
  void Transmit(std::size_t count, std::int64_t* crossedNs);
  void Delivered();

  // Loader to chip: `count` bytes were just read from the pty. The chip acts on them only once
  // they would have crossed the wire: its next write starts no earlier (BeginWrite, Transmit), and
  // ActNs tells that moment (now, if they have). AwaitReceived sleeps until then, for what must
  // happen at that moment itself (a new rate, an emulated UART's look at the line's).
  void Received(std::size_t count);
  std::int64_t ActNs() const;
  void AwaitReceived();
  // poll() on the one `entry`; paced, for a while after the chip's or the loader's last bytes,
  // without sleeping.
  int Poll(pollfd* entry, int timeoutMs);

  // The stats window. RequestGoingOut: a request frame is about to be written (the first one after
  // ImageStarted opens the window). ImageStarted: an image block's header arrived. Completed: the
  // chip's last request was answered. RestartWindow: the line changed its rate; the window opens
  // again after the next image header.
  void RequestGoingOut();
  void ImageStarted();
  void Completed();
  void RestartWindow();
  const TransferStats& stats() const { return stats_; }

 private:
  std::int64_t WireNs(std::size_t bytes) const;

  bool pace_;
  int loaderPid_;
  bool spin_;
  std::int32_t rate_ = 0;
  std::int64_t txFreeNs_ = 0;  // end of the last byte the chip put on the line
  std::int64_t rxFreeNs_ = 0;  // end of the last loader byte's time on the wire
  std::int64_t spinUntilNs_ = 0;

  std::uint64_t sent_ = 0;
  std::uint64_t received_ = 0;
  std::uint32_t requests_ = 0;
  bool imageStarted_ = false;
  bool open_ = false;
  std::int64_t startNs_ = 0;  // where the window opened, and the counts then
  std::uint64_t startSent_ = 0;
  std::uint64_t startReceived_ = 0;
  std::uint32_t startRequests_ = 0;
  std::int64_t startCpuNs_ = -1;
  TransferStats stats_;
};

}  // namespace chipsim
