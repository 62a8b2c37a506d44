/*
 * Truncates a source file at a chosen point of a copy by swapping the copy_range and read_data
 * seams for cutting versions. InstallCut records the source, the point and the new size, then
 * picks the kernel path (CuttingCopy) or the buffer path (Refuses plus CuttingRead). Each piece
 * before the cut is shortened to end exactly at g_at, so the next piece starts there and triggers
 * Cut first. A static object installs it from RAMPACK_CUT at startup; RemoveCut puts the real
 * calls back.
 */
#include "cut_shim.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "data_copy.h"

namespace {

std::string g_source;
std::uint64_t g_at = 0;
std::uint64_t g_to = 0;
bool g_cut = false;

void Cut() {
  // truncate either shortens the file or extends it with zeros to g_to bytes.
  if (truncate(g_source.c_str(), static_cast<off_t>(g_to)) != 0) {
    std::perror("cut_shim: truncate");
    std::abort();
  }
  g_cut = true;
}

ssize_t CuttingCopy(int in, off64_t* in_off, int out, off64_t* out_off, std::size_t len, unsigned flags) {
  const auto pos = static_cast<std::uint64_t>(*in_off);
  if (!g_cut && pos >= g_at) Cut();
  // Example: g_at 100001, pos 65536, len 131072 gives 34465 bytes now; the next call starts at
  // 100001 and cuts.
  if (!g_cut) len = static_cast<std::size_t>(std::min<std::uint64_t>(len, g_at - pos));
  return copy_file_range(in, in_off, out, out_off, len, flags);
}

ssize_t Refuses(int, off64_t*, int, off64_t*, std::size_t, unsigned) {
  // With EXDEV the kernel path refuses, so the data goes through read_data.
  errno = EXDEV;
  return -1;
}

// Reads up to the cut, then cuts: the read that follows finds the source's new end.
ssize_t CuttingRead(int fd, void* buf, std::size_t count, off_t offset) {
  const auto pos = static_cast<std::uint64_t>(offset);
  if (!g_cut && pos >= g_at) Cut();
  if (!g_cut) count = static_cast<std::size_t>(std::min<std::uint64_t>(count, g_at - pos));
  return pread(fd, buf, count, offset);
}

// rampack_cut: RAMPACK_CUT="kernel|buffer AT TO" cuts tools/trialdeck.
struct InstallFromEnvironment {
  InstallFromEnvironment() {
    const char* cut = std::getenv("RAMPACK_CUT");
    if (cut == nullptr) return;
    // Any word other than "kernel" selects the buffer path.
    char path[16] = {};
    unsigned long long at = 0, to = 0;
    if (std::sscanf(cut, "%15s %llu %llu", path, &at, &to) != 3) {
      std::fprintf(stderr, "cut_shim: bad RAMPACK_CUT: %s\n", cut);
      std::exit(125);
    }
    InstallCut(std::string(path) == "kernel" ? CutPath::kKernel : CutPath::kBuffer, "tools/trialdeck", at, to);
  }
} g_install_from_environment;

}  // namespace

void InstallCut(CutPath path, const std::string& source, std::uint64_t at, std::uint64_t to) {
  g_source = source;
  g_at = at;
  g_to = to;
  g_cut = false;
  copy_range = path == CutPath::kKernel ? CuttingCopy : Refuses;
  read_data = path == CutPath::kKernel ? ::pread : CuttingRead;
}

void RemoveCut() {
  copy_range = ::copy_file_range;
  read_data = ::pread;
}

bool CutDone() { return g_cut; }
