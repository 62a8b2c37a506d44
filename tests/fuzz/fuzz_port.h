// The serial port and clock the fuzz harnesses put behind ComServices.
//
// The chip's byte stream comes from the fuzz input as segments: one header byte h, then h & 0x7F
// bytes. A segment becomes readable (and counts in ComPendingBytes) when the loader needs bytes
// and none are left; a segment with bit 0x80 set arrives late: the first read or poll that wants
// it sees silence (a timed-out read advances the virtual clock by the real service's wait), the
// next one gets it. So the input decides how many requests queue up at once and where the line
// goes quiet; a run of late empty segments (0x80 bytes) is a silent stretch long enough for any
// time-out.
//
// Once every segment has been read the line stays silent, and after kExhaustedSilenceMs of
// virtual silence (enough for the loader's longest legitimate time-out chain) or after
// kOperationBudget service calls in all, the next service call throws FuzzInputExhausted. The
// harness catches it around the call into the loader: it ends a run that would otherwise wait on
// a silent line for good.
#pragma once

#include <cstddef>
#include <cstdint>

// Harness-only: the loader never throws this and never catches it.
struct FuzzInputExhausted {};

namespace fuzz_port {

constexpr std::int32_t kPortHandle = 3;
constexpr std::uint64_t kExhaustedSilenceMs = 150000;
constexpr std::uint64_t kOperationBudget = 2000000;

// Installs the fake services for one run over `stream` (segments as above; the bytes must stay
// valid for the run). Bit i of `failedOpens` makes the i-th ComOpenPort of the run (from 0)
// return INVALID_PORT; later opens succeed.
void Begin(const std::uint8_t* stream, std::size_t size, std::uint32_t failedOpens = 0);

std::uint64_t NowMs();          // the virtual clock
std::uint32_t OpenCalls();      // ComOpenPort calls this run
std::uint64_t BytesWritten();   // loader -> chip this run

// Consumes a little-endian integer of `width` bytes from the front of [*data, *data + *size),
// missing bytes reading as 0.
std::uint32_t TakeLe(const std::uint8_t** data, std::size_t* size, unsigned width);

}  // namespace fuzz_port

// Set from FUZZ_VERBOSE=1: stdout is kept and harnesses note what a run did on stderr.
extern bool fuzz_verbose;

// Ends the process with a message: a harness property does not hold.
[[noreturn]] void FuzzFail(const char* what);
