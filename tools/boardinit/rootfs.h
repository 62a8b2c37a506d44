// What the kernel unpacked into the root file system, told apart by archive: the second
// archive carries a manifest (/board/manifest, one path a line) of everything it holds, so any
// other entry came from the first archive, rampack's.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace boardinit {

struct Entry {
  std::string path;  // absolute, e.g. "/init"
  mode_t mode = 0;   // st_mode of lstat
  std::uint64_t size = 0;
};

// Every entry under "/", depth first, without following symbolic links. Run before anything is
// mounted or created, so that it sees the unpacked archives alone.
std::vector<Entry> ListTree();

// The POSIX cksum of a file's bytes (CRC-32, polynomial 0x04C11DB7, with the length appended and
// the result inverted): what `cksum` prints on the host. False when the file cannot be read.
bool FileCksum(const std::string& path, std::uint32_t* crc, std::uint64_t* size);

// Prints the report: the entries that neither a manifest line names nor the kernel's own
// built-in archive holds (/dev, /dev/console, /root): rampack's, each with its type,
// permission bits, size and cksum, and how many of the manifest's entries are present.
void ReportTree(const std::vector<Entry>& tree, const std::string& manifestPath);

}  // namespace boardinit
