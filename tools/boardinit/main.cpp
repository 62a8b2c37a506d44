// boardinit: PID 1 of the emulated arm64 board (scripts/board.sh). rampack packs it as "init";
// a second archive appended to rampack's brings the loader, the C library, the firmware image,
// kernel modules and a manifest of its own entries.
//
// Settings come from the kernel command line: board_port=ttyUSB0|ttyS0|ttyAMA0 or a list of
// ports (usb:PATH names a USB adapter by its USB path), board_modules=a,b,... (loaded from
// /modules in that order), board_marker=RATE (set on each port just before the loaders start),
// board_probe=speeds,unread, board_limit_s=N; the words after "--" are the loader's arguments
// after its port, a "+" starting the next port's. With several ports the loaders run
// at once. Without board_port the init only reports and powers off.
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

// A port as board_port names it: a tty name ("ttyUSB0"), or "usb:PATH" for the USB serial
// adapter at that USB path ("usb:1-2": root port 2 of bus 1), as a factory tells its adapters
// apart. Waits for it up to 15 s; empty when it did not appear.
std::string FindPort(const std::string& name) {
  const std::uint64_t waitStart = NowMs();
  std::string device;
  if (name.rfind("usb:", 0) == 0) {
    const std::string interface = "/sys/bus/usb/devices/" + name.substr(4) + ":1.0";
    while ((device = TtyOfInterface(interface)).empty() && NowMs() - waitStart < 15000) usleep(20000);
    if (device.empty()) {
      Say("no serial port at %s within 15000 ms", name.c_str());
      return "";
    }
    device = "/dev/" + device;
    if (!WaitForPath(device, 15000)) device.clear();
    if (!device.empty()) Say("port %s is %s", name.c_str(), device.c_str());
  } else {
    device = "/dev/" + name;
    if (!WaitForPath(device, 15000)) device.clear();
  }
  if (device.empty()) {
    Say("port %s did not appear within 15000 ms", name.c_str());
  } else {
    Say("port %s present after %llu ms", device.c_str(), static_cast<unsigned long long>(NowMs() - waitStart));
  }
  return device;
}

// The loader's arguments after its port, one group for each port: the words after "--" on the
// kernel command line, a "+" between groups (the kernel keeps no second "--").
std::vector<std::vector<std::string>> ArgumentGroups(int argc, char** argv) {
  std::vector<std::vector<std::string>> groups(1);
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "+") {
      groups.emplace_back();
    } else {
      groups.back().push_back(argv[i]);
    }
  }
  return groups;
}

void ReportRun(const LoaderRun& run, const RunResult& result, int latencyBefore) {
  const std::string who = run.label.empty() ? "tarnstep" : "tarnstep " + run.label;
  Say("%s %s=%d ms=%llu%s", who.c_str(), result.exited ? "exit" : "signal", result.status, result.ms,
      result.killed ? " (ended by the time limit)" : "");
  if (!run.latencyPath.empty() && run.label.empty()) {
    Say("latency_timer before=%d while-open=%s in-transfer=%s after=%d", latencyBefore,
        Trace(result.latencyWhileOpen).c_str(), Trace(result.latencyInTransfer).c_str(),
        ReadLatencyTimer(run.latencyPath));
  }
  if (!run.label.empty()) {
    Say("watch %s %s opened=%d held-by-own=%d held-by-other=%d", run.label.c_str(), run.device.c_str(),
        result.opens, result.heldByOwn, result.heldByOther);
  }
  if (access(run.device.c_str(), F_OK) == 0) {
    ReportPortState(run.device, "after");
  } else {
    Say("port %s is gone", run.device.c_str());
  }
}

int RunBoard(int argc, char** argv) {
  const std::vector<std::string> names = SplitCommas(Setting("board_port"));
  if (names.empty()) {
    Say("no board_port given: nothing to run");
    return 0;
  }
  const std::vector<std::string> modules = SplitCommas(Setting("board_modules"));
  if (!modules.empty() && !LoadModules("/modules", modules)) return 1;
  std::vector<LoaderRun> runs;
  std::vector<int> latencyBefore;
  for (const std::string& name : names) {
    const std::string device = FindPort(name);
    if (device.empty()) return 1;
    LoaderRun run;
    if (names.size() > 1) run.label = name;
    run.device = device;
    run.latencyPath = LatencyTimerPath(device.substr(5));
    ReportPortState(device, "before");
    latencyBefore.push_back(ReadLatencyTimer(run.latencyPath));
    if (!run.latencyPath.empty()) Say("latency_timer before=%d", latencyBefore.back());
    runs.push_back(run);
  }

  const std::vector<std::string> probes = SplitCommas(Setting("board_probe"));
  if (Has(probes, "speeds")) ProbeSpeeds(runs[0].device);
  const int marker = std::atoi(Setting("board_marker", "0").c_str());
  if (marker > 0) {
    for (const LoaderRun& run : runs) {
      if (!SetLineRate(run.device, marker)) return 1;
      Say("marker %d baud set on %s", marker, run.device.c_str());
    }
    // The chip emulator watches the host end's settings; give it time to see the marker
    // before the loader's own open changes them.
    usleep(200000);
  }
  if (Has(probes, "unread")) ProbeUnreadAcrossClose(runs[0].device, 115200);
  const std::vector<std::vector<std::string>> groups = ArgumentGroups(argc, argv);
  if (groups[0].empty()) {
    Say("no loader arguments: the port was only looked at");
    return 0;
  }
  if (groups.size() != runs.size()) {
    Say("%zu ports but %zu groups of loader arguments", runs.size(), groups.size());
    return 1;
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    runs[i].args = {"tarnstep", runs[i].device};
    std::string shown = "/bin/tarnstep " + runs[i].device;
    for (const std::string& arg : groups[i]) {
      runs[i].args.push_back(arg);
      shown += " " + arg;
    }
    Say("run %s", shown.c_str());
  }
  setenv("LD_LIBRARY_PATH", "/lib", 1);
  const int limitMs = 1000 * std::atoi(Setting("board_limit_s", "100").c_str());
  const std::vector<RunResult> results = RunLoaders("/bin/tarnstep", runs, limitMs);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (!results[i].started) return 1;
    ReportRun(runs[i], results[i], latencyBefore[i]);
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
