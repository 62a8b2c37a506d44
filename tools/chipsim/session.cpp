/*
 * Ties the pseudo-terminal line to a chip: Open readies the line, and Run drives one exchange with
 * the chip that Options::protocol picks.
 */
#include "chipsim/session.h"

#include "chipsim/length_chip.h"
#include "chipsim/offset_chip.h"

namespace chipsim {

Session::Session(const Options& options) : options_(options) {}

std::string Session::Open() {
  const std::string path = line_.Open(&error_);
  // A failed preload returns an empty path although the line opened; error() says why.
  if (path.empty() || options_.staleInput.empty() || line_.Preload(options_.staleInput, &error_)) return path;
  return "";
}

Report Session::Run(std::uint64_t deadlineMs, const std::function<bool()>& stop) {
  Report report;
  if (!line_.IsOpen()) {
    report.errors.push_back("the pseudo-terminal is not open");
    return report;
  }
  line_.Begin(options_, deadlineMs, stop, &report);
  if (options_.protocol == Protocol::kLengthRequest) {
    LengthChip(options_, line_, report).Run();
  } else {
    OffsetChip(options_, line_, report).Run();
  }
  return report;
}

}  // namespace chipsim
