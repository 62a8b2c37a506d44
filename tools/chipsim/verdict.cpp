/*
 * Prints the chip's side of a download and turns it, together with the loader's end, into a
 * verdict. PrintReport prints one "chipsim:" line for each fact the Report holds. It compares the
 * assembled bytes with the image file when a path is given, and returns a Seen summary. Conclude
 * judges that Seen together with the LoaderEnd, prints the single verdict line and returns the
 * exit status, so PrintReport comes first.
 */
#include "verdict.h"

#include <cstdio>
#include <vector>

#include "chipsim/image.h"

Seen PrintReport(const chipsim::Report& report, const std::string& imagePath) {
  Seen seen;
  seen.completed = report.completed;
  seen.errors = report.errors.size();
  seen.bytes = report.assembled.size();
  std::printf("chipsim: download %s (%u requests, %u repeated)\n", report.completed ? "completed" : "not completed",
              report.requests, report.repeats);
  if (report.stats.valid) {
    const chipsim::TransferStats& stats = report.stats;
    char cpu[32] = "-";
    // A negative CPU time prints as "-"; otherwise nanoseconds become milliseconds with three
    // decimals, so 1234567 prints as "1.235".
    if (stats.loaderCpuNs >= 0) std::snprintf(cpu, sizeof cpu, "%.3f", stats.loaderCpuNs / 1e6);
    std::printf("chipsim: stats elapsed_ms=%.3f chip_to_loader=%llu loader_to_chip=%llu requests=%u loader_cpu_ms=%s "
                "rate=%d paced=%d\n",
                stats.elapsedNs / 1e6, static_cast<unsigned long long>(stats.chipToLoader),
                static_cast<unsigned long long>(stats.loaderToChip), stats.requests, cpu, stats.rate,
                stats.paced ? 1 : 0);
  }
  if (report.markerSeen) std::printf("chipsim: the line was set to the start marker's rate\n");
  if (report.silencedWrites > 0 || report.ignoredBytes > 0) {
    std::printf("chipsim: while the line ran at another rate: %u writes kept back, %llu bytes ignored\n",
                report.silencedWrites, static_cast<unsigned long long>(report.ignoredBytes));
  }
  // A switch with rate 0 means the command was seen but gave no rate.
  if (report.switchSeen && report.switchRate == 0) {
    std::printf("chipsim: switch command seen, no rate taken from it\n");
  } else if (report.switchSeen) {
    std::printf("chipsim: switched to %d baud%s\n", report.switchRate,
                report.switchPayloadFlushed ? " (payload flushed by the loader's reopening)" : "");
  }
  if (report.switchFellBack) std::printf("chipsim: silent at the second rate until tarnstep fell back to the first\n");
  if (report.fellSilent) {
    std::printf("chipsim: fell silent in the transfer, after %zu image bytes\n", report.assembled.size());
  }
  if (!report.faults.empty()) {
    std::string names;
    for (const chipsim::AppliedFault& fault : report.faults) {
      // The names are joined with commas, with none before the first.
      names += std::string(names.empty() ? "" : ",") + chipsim::FaultName(fault.fault);
    }
    std::printf("chipsim: faults applied: %s\n", names.c_str());
  }
  if (report.unplugged) {
    // Seen keeps the name for the verdict line's unplugged= field.
    seen.unplugged = chipsim::UnplugPointName(report.unpluggedAt);
    std::printf("chipsim: unplugged the line in %s, after %zu image bytes\n", seen.unplugged,
                report.assembled.size());
  }
  if (report.restarts > 0) std::printf("chipsim: image restarted %u times\n", report.restarts);
  // With no image path, match stays -1, which the verdict prints as "-".
  if (!imagePath.empty()) {
    std::vector<std::uint8_t> image;
    if (!chipsim::ReadFile(imagePath, &image)) {
      std::printf("chipsim: cannot read %s\n", imagePath.c_str());
      // An image that cannot be read counts as a mismatch.
      seen.match = 0;
    } else if (image == report.assembled) {
      std::printf("chipsim: image bytes matched (%zu bytes)\n", image.size());
      seen.match = 1;
    } else {
      // first ends at the first differing byte, or at the shorter length: a 100-byte image whose
      // first 60 bytes arrived intact gives offset 60.
      std::size_t first = 0;
      while (first < image.size() && first < report.assembled.size() && image[first] == report.assembled[first]) {
        ++first;
      }
      std::printf("chipsim: image bytes differ: received %zu of %zu, first difference at offset %zu\n",
                  report.assembled.size(), image.size(), first);
      seen.match = 0;
    }
  }
  for (const std::string& error : report.errors) std::printf("chipsim: error: %s\n", error.c_str());
  for (const std::string& note : report.notes) std::printf("chipsim: note: %s\n", note.c_str());
  return seen;
}

int Conclude(const Seen& seen, const LoaderEnd& loader) {
  // match -1 (no image) does not stop the chip's side from counting as good.
  const bool chipOk = seen.completed && seen.match != 0;
  // By hand the loader's status is not seen: the chip's side alone decides.
  const bool loaderOk = loader.known ? loader.exited && loader.status == 0 : chipOk;
  const char* outcome = "error";
  int exitStatus = 1;
  // "lost" is checked first. It covers a loader that succeeded while the chip did not, and a chip
  // that completed with the wrong bytes, even when the loader failed.
  if ((loaderOk && !chipOk) || (seen.completed && seen.match == 0)) {
    outcome = "lost";
    exitStatus = 3;
  } else if (loaderOk && chipOk && seen.errors == 0) {
    outcome = "ok";
    exitStatus = 0;
  } else if (!loaderOk && !seen.completed) {
    outcome = "failed";
  }
  std::string status = "-";
  // An exit prints its status; a signal prints as "sig:N".
  if (loader.known) status = (loader.exited ? "" : "sig:") + std::to_string(loader.status);
  const std::string match = seen.match < 0 ? "-" : std::to_string(seen.match);
  const std::string unplugged = seen.unplugged != nullptr ? std::string(" unplugged=") + seen.unplugged : "";
  std::printf("chipsim: verdict %s tarnstep=%s completed=%d match=%s bytes=%zu errors=%zu%s\n", outcome,
              status.c_str(), seen.completed ? 1 : 0, match.c_str(), seen.bytes, seen.errors, unplugged.c_str());
  return exitStatus;
}
