// A chip's boot loader on the master side of a pseudo-terminal, for trying and testing the loader
// without hardware. The loader opens the slave side as its serial port.
//
//   chipsim::Session chip(options);
//   std::string port = chip.Open();          // hand `port` to the loader
//   chipsim::Report report = chip.Run(chipsim::MonotonicMs() + 60000, [&] { return loaderGone(); });
//
// Like a real boot loader the chip repeats its request until the loader answers it, checks the
// CRC-32 of every block header, follows the loader's baud-rate switch, and ends the exchange by
// asking for 0 bytes after the image's last block (a block of payload length 0).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "chipsim/faults.h"
#include "chipsim/line.h"
#include "chipsim/options.h"
#include "chipsim/report.h"

namespace chipsim {

class Session {
 public:
  explicit Session(const Options& options);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens the pseudo-terminal and keeps a slave descriptor of its own, so that the master never
  // reads EIO while the loader closes and reopens the port, and puts Options::staleInput on
  // the line. Returns the slave's path, or an empty string (see error()).
  std::string Open();
  const std::string& error() const { return error_; }

  // The loader runs as process `pid` (started after Open): the stats give its CPU time.
  void SetLoaderPid(int pid) { options_.loaderPid = pid; }

  // Plays the chip until the exchange ends, `deadlineMs` (on MonotonicMs) passes or `stop`
  // returns true (it is polled every few milliseconds).
  Report Run(std::uint64_t deadlineMs, const std::function<bool()>& stop = {});

 private:
  Options options_;
  std::string error_;
  Line line_;
};

}  // namespace chipsim
