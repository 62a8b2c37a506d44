// What the chip is asked to be: its protocol, rates, timing and faults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "chipsim/faults.h"

namespace chipsim {

enum class Protocol { kLengthRequest, kOffsetRequest };

struct Options {
  Protocol protocol = Protocol::kLengthRequest;
  // The chip talks only once the line is raw and at this output speed (0: any speed).
  std::int32_t firstRate = 115200;
  // The rate the loader's switch command must name (0: no switch expected; a switch to any of
  // the two rates is then accepted and reported).
  std::int32_t secondRate = 0;
  // Compare the slave's output speed with the rates. Off where the speed cannot be read back
  // (qemu-user does not translate speeds above 460800); the chip then waits for flow control
  // to come on and a settling time instead.
  bool verifyLineSpeed = true;
  // Repeat an unanswered request after this long. Longer than the loader takes to load its
  // image, so that repeats do not pile up behind an answer.
  int retryMs = 250;
  // Time allowed for the bytes announced by an ACK.
  int replyTimeoutMs = 2000;
  // Offset-request protocol: the largest byte count asked for at once, and how many times the
  // chip asks for the boot block at offset 0 before it goes on.
  std::uint16_t maxRequest = 4096;
  int syncRequests = 1;
  // Offset-request protocol: announce chip identifier and version before the first request.
  bool announce = false;
  std::uint16_t chipId = 0x1234;
  std::uint8_t chipVersion = 1;
  std::uint32_t seed = 1;
  // FaultBit()s of the faults to inject.
  std::uint64_t faults = 0;
  bool Has(Fault fault) const { return (faults & FaultBit(fault)) != 0; }
  // Where the unplug fault closes the line.
  UnplugPoint unplugAt = UnplugPoint::kTransfer;
  // Bytes in the image the loader sends (0: not known); half of them is the middle of the
  // transfer, where the unplug fault and atHalfImage act.
  std::size_t imageSize = 0;
  // Called once, when the middle of the transfer is reached, with the image bytes in by then.
  std::function<void(std::size_t)> atHalfImage;
  // Move bytes no faster than a UART at the line's rate (10 bit times a byte): the first rate,
  // after a switch the rate it named. Off: as fast as the pseudo-terminal goes.
  bool pace = false;
  // Paced waits end by spinning (see Pacer): a lone chip's own wake-up delay stays out of the
  // loader's figures. Off, every wait sleeps: many chips on few cores then leave the processors
  // to the loaders, as real chips would.
  bool spin = true;
  // A USB serial adapter's latency timer between chip and loader, in milliseconds (0: none):
  // the chip's bytes reach the loader only when 62 of them are waiting, or this long after the
  // first of them arrived at the adapter (see AdapterBuffer).
  int adapterLatencyMs = 0;
  // The chip sits behind a real UART (an emulator holds the pty's slave as a serial adapter's
  // character device and passes the loader's line rate on with tcsetattr): the loader's raw
  // mode, flushes and reopenings are not visible and not checked. The chip speaks only while the
  // line runs at the rate it is at itself (the first rate; after a switch the switch's rate) and
  // ignores what comes meanwhile, as a chip at another rate would see garbage. It takes the
  // switch's rate right after the payload and speaks again once the line runs at it; with
  // verifyLineSpeed off (an emulator that passes no rate on) it speaks at any rate.
  bool uart = false;
  // Behind a UART: the chip ignores the line and stays silent until its speed has been set to
  // this rate once (0: no marker); only then does it wait for the first rate.
  std::int32_t startMarker = 0;
  // Put on the line as soon as it is opened (Session::Open), before the loader opens the port: what
  // a chip that was already talking left there. The loader's open must discard it.
  std::vector<std::uint8_t> staleInput;
  // The loader's process, whose CPU time Report::stats gives (0: none).
  int loaderPid = 0;
};

}  // namespace chipsim
