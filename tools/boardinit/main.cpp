// boardinit: PID 1 of the emulated arm64 board (scripts/board.sh). rampack packs it as "init";
// a second archive appended to rampack's brings the loader, the C library, the firmware image,
// kernel modules and a manifest of its own entries.
//
// Settings come from the kernel command line: board_port=ttyUSB0|ttyS0, board_modules=a,b,...
// (loaded from /modules in that order), board_marker=RATE (set on the port just before the
// loader starts), board_probe=speeds,unread, board_limit_s=N; the words after "--" are the
// loader's arguments after its port. Without board_port the init only reports and powers off.
// Every line it prints starts with "board: ".
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "console.h"
#include "port.h"
#include "rootfs.h"
#include "run.h"
#include "system.h"

namespace {

using namespace boardinit;

std::vector<std::string> SplitCommas(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream stream(text);
  for (std::string part; std::getline(stream, part, ',');) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

bool Has(const std::vector<std::string>& list, const char* word) {
  for (const std::string& item : list) {
    if (item == word) return true;
  }
  return false;
}

// Run lengths in order, e.g. "0,1x40,0": the value before the loader set it, the set value,
// and the value given back before the close.
std::string Trace(const std::vector<int>& samples) {
  if (samples.empty()) return "none";
  std::string text;
  for (std::size_t i = 0; i < samples.size();) {
    std::size_t run = 1;
    while (i + run < samples.size() && samples[i + run] == samples[i]) ++run;
    char piece[40];
    if (run > 1) {
      std::snprintf(piece, sizeof piece, "%s%dx%zu", text.empty() ? "" : ",", samples[i], run);
    } else {
      std::snprintf(piece, sizeof piece, "%s%d", text.empty() ? "" : ",", samples[i]);
    }
    text.append(piece);
    i += run;
  }
  return text;
}

int RunBoard(int argc, char** argv) {
  const std::string portName = Setting("board_port");
  if (portName.empty()) {
    Say("no board_port given: nothing to run");
    return 0;
  }
  const std::string device = "/dev/" + portName;
  const std::vector<std::string> modules = SplitCommas(Setting("board_modules"));
  if (!modules.empty() && !LoadModules("/modules", modules)) return 1;
  const std::uint64_t waitStart = NowMs();
  if (!WaitForPath(device, 15000)) {
    Say("port %s did not appear within 15000 ms", device.c_str());
    return 1;
  }
  Say("port %s present after %llu ms", device.c_str(), static_cast<unsigned long long>(NowMs() - waitStart));

  const std::string latencyPath = LatencyTimerPath(portName);
  ReportPortState(device, "before");
  const int latencyBefore = ReadLatencyTimer(latencyPath);
  if (!latencyPath.empty()) Say("latency_timer before=%d", latencyBefore);

  const std::vector<std::string> probes = SplitCommas(Setting("board_probe"));
  if (Has(probes, "speeds")) ProbeSpeeds(device);

  const int marker = std::atoi(Setting("board_marker", "0").c_str());
  if (marker > 0) {
    if (!SetLineRate(device, marker)) return 1;
    Say("marker %d baud set on %s", marker, device.c_str());
    // The chip emulator watches the host end's settings; give it time to see the marker
    // before the loader's own open changes them.
    usleep(200000);
  }
  if (Has(probes, "unread")) ProbeUnreadAcrossClose(device, 115200);
  if (argc < 2) {
    Say("no loader arguments: the port was only looked at");
    return 0;
  }

  std::vector<std::string> args = {"tarnstep", device};
  std::string shown = "/bin/tarnstep " + device;
  for (int i = 1; i < argc; ++i) {
    args.push_back(argv[i]);
    shown += std::string(" ") + argv[i];
  }
  setenv("LD_LIBRARY_PATH", "/lib", 1);
  Say("run %s", shown.c_str());
  const int limitMs = 1000 * std::atoi(Setting("board_limit_s", "100").c_str());
  const RunResult run = RunLoader("/bin/tarnstep", args, device, latencyPath, limitMs);
  if (!run.started) return 1;
  if (run.exited) {
    Say("tarnstep exit=%d ms=%llu%s", run.status, run.ms, run.killed ? " (ended by the time limit)" : "");
  } else {
    Say("tarnstep signal=%d ms=%llu%s", run.status, run.ms, run.killed ? " (ended by the time limit)" : "");
  }
  if (!latencyPath.empty()) {
    Say("latency_timer before=%d while-open=%s in-transfer=%s after=%d", latencyBefore,
        Trace(run.latencyWhileOpen).c_str(), Trace(run.latencyInTransfer).c_str(), ReadLatencyTimer(latencyPath));
  }
  if (access(device.c_str(), F_OK) == 0) {
    ReportPortState(device, "after");
  } else {
    Say("port %s is gone", device.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything is mounted or created: the root holds the unpacked archives alone.
  const std::vector<Entry> tree = ListTree();
  const std::string mountFailures = MountKernelFileSystems();
  if (!AttachConsole()) PowerOff();  // nothing could be reported anyway
  Say("init started pid=%d uptime=%.2f s", static_cast<int>(getpid()), UptimeSeconds());
  if (!mountFailures.empty()) Say("mount problems: %s", mountFailures.c_str());
  ReportTree(tree, "/board/manifest");
  const int status = RunBoard(argc, argv);
  Say("done status=%d uptime=%.2f s, powering off", status, UptimeSeconds());
  PowerOff();
}
