#include "fuzz_port.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "state/upload_state.h"
#include "support/fake_services.h"

namespace fuzz_port {
namespace {

struct Run {
  const std::uint8_t* next = nullptr;  // next segment header
  const std::uint8_t* end = nullptr;
  std::vector<std::uint8_t> ready;     // released, not yet read
  std::size_t readPos = 0;
  bool lateSeen = false;               // the late segment at `next` has cost its silent read
  std::uint64_t now = 0;
  std::uint64_t lastDataMs = 0;
  std::uint64_t operations = 0;
  std::uint32_t failedOpens = 0;
  std::uint32_t opens = 0;
  std::uint64_t written = 0;
};

Run run;

// Bytes the loader writes are copied here, so a source range outside its buffer is caught by
// AddressSanitizer at the write, not only when the loader builds it.
std::uint8_t sink[4096];

void Count() {
  if (++run.operations > kOperationBudget) throw FuzzInputExhausted{};
}

std::size_t Available() { return run.ready.size() - run.readPos; }

// Makes bytes readable if the line is not silent right now; false means silence.
bool Fill() {
  while (Available() == 0) {
    if (run.next >= run.end) {
      if (run.now - run.lastDataMs > kExhaustedSilenceMs) throw FuzzInputExhausted{};
      return false;
    }
    const std::uint8_t header = *run.next;
    if ((header & 0x80) != 0 && !run.lateSeen) {
      run.lateSeen = true;
      return false;
    }
    run.lateSeen = false;
    std::size_t length = header & 0x7F;
    const auto left = static_cast<std::size_t>(run.end - run.next - 1);
    if (length > left) length = left;
    run.ready.clear();
    run.readPos = 0;
    run.ready.insert(run.ready.end(), run.next + 1, run.next + 1 + length);
    run.next += 1 + length;
  }
  return true;
}

std::uint8_t TakeByte() {
  run.lastDataMs = run.now;
  return run.ready[run.readPos++];
}

// The fakes, one named after each slot.
struct Fake {
  static std::uint64_t NowMs() {
    Count();
    return ++run.now;  // busy polls see time pass
  }

  static std::int32_t SleepMs(std::uint32_t ms) {
    Count();
    run.now += ms;
    return 0;
  }

  static std::int32_t ComOpenPort(const char* name, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                                  std::uint8_t) {
    Count();
    if (name == nullptr) FuzzFail("ComOpenPort without a port name");
    const std::uint32_t index = run.opens++;
    if (index < 32 && (run.failedOpens >> index & 1u) != 0) return INVALID_PORT;
    return kPortHandle;
  }

  static std::int32_t ComClosePort(std::int32_t) {
    Count();
    return 0;
  }

  static std::int32_t ComReadChar(std::int32_t) {
    Count();
    if (!Fill()) {
      run.now += 2000;
      return 0;
    }
    return TakeByte();
  }

  static std::int32_t ComReadChars(std::int32_t, std::uint8_t* dest, std::int32_t count) {
    Count();
    std::int32_t got = 0;
    while (got < count && Fill()) {
      dest[got++] = TakeByte();
    }
    if (got < count) {
      run.now += 1000;
      return 0;
    }
    return count;
  }

  static std::int32_t ComPendingBytes(std::int32_t) {
    Count();
    if (!Fill()) return 0;
    return static_cast<std::int32_t>(Available());
  }

  static std::int32_t ComFlushInput(std::int32_t) {
    Count();
    run.ready.clear();
    run.readPos = 0;
    return 0;
  }

  static std::int32_t ComWriteBytes(std::int32_t, const std::uint8_t* src, std::uint32_t count) {
    Count();
    for (std::uint32_t done = 0; done < count;) {
      const std::uint32_t chunk = count - done < sizeof sink ? count - done : static_cast<std::uint32_t>(sizeof sink);
      std::memcpy(sink, src + done, chunk);
      done += chunk;
    }
    run.written += count;
    return 1;
  }

  static std::int32_t ComWriteByte(std::int32_t fd, std::uint8_t byte) { return ComWriteBytes(fd, &byte, 1); }

  static std::int32_t ComCtsHigh(std::int32_t) {
    Count();
    return 1;
  }

  // CTS is never asserted: the wait takes its whole time on the virtual clock.
  static std::int32_t ComWaitCts(std::int32_t, std::uint32_t timeoutMs) {
    Count();
    run.now += timeoutMs;
    return 1;
  }
};

}  // namespace

void Begin(const std::uint8_t* stream, std::size_t size, std::uint32_t failedOpens) {
  run.next = stream;
  run.end = stream + size;
  run.ready.clear();
  run.readPos = 0;
  run.lateSeen = false;
  run.now = 0;
  run.lastDataMs = 0;
  run.operations = 0;
  run.failedOpens = failedOpens;
  run.opens = 0;
  run.written = 0;
  InstallServicesOf<Fake>();
}

std::uint64_t NowMs() { return run.now; }
std::uint32_t OpenCalls() { return run.opens; }
std::uint64_t BytesWritten() { return run.written; }

std::uint32_t TakeLe(const std::uint8_t** data, std::size_t* size, unsigned width) {
  std::uint32_t value = 0;
  for (unsigned i = 0; i < width; ++i) {
    if (*size > 0) {
      value |= static_cast<std::uint32_t>(**data) << (8 * i);
      ++*data;
      --*size;
    }
  }
  return value;
}

}  // namespace fuzz_port

bool fuzz_verbose = false;

// The loader prints progress lines; writing them would only slow the fuzzer down. FUZZ_VERBOSE=1
// keeps them (and the harnesses' own notes on stderr), for looking at what one input does.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* verbose = std::getenv("FUZZ_VERBOSE");
  fuzz_verbose = verbose != nullptr && verbose[0] == '1';
  if (fuzz_verbose) return 0;
  if (std::freopen("/dev/null", "w", stdout) == nullptr) FuzzFail("cannot send stdout to /dev/null");
  return 0;
}

void FuzzFail(const char* what) {
  std::fprintf(stderr, "fuzz property violated: %s\n", what);
  std::abort();
}
