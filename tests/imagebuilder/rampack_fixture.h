// rampack run as a user runs it: in a working directory holding tools/trialdeck.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "newc_expected.h"
#include "support/child_process.h"

class RampackTest : public testing::Test {
 protected:
  void SetUp() override { mkdir(dir_.File("tools").c_str(), 0755); }

  // A trialdeck of `size` bytes; returns its contents.
  std::string MakeTrialdeck(std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7 + 3) & 0xff);
    WriteFileBytes(dir_.File("tools/trialdeck"), data);
    return data;
  }

  ProgramResult Rampack(std::vector<std::string> args) {
    args.insert(args.begin(), RAMPACK_BIN);
    return RunProgram(args, dir_.path());
  }

  bool Exists(const std::string& name) { return access(dir_.File(name).c_str(), F_OK) == 0; }

  // Runs a shell command line in the test directory (host tools such as cpio and bsdtar).
  int Shell(const std::string& command) {
    return std::system(("cd '" + dir_.path() + "' && " + command).c_str());
  }

  // The names in a directory of the test (default: its top), "." and ".." left out: a
  // temporary file left behind shows here.
  std::set<std::string> Names(const std::string& sub = "") {
    std::set<std::string> names;
    DIR* d = opendir(sub.empty() ? dir_.path().c_str() : dir_.File(sub).c_str());
    if (d == nullptr) return names;
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.insert(name);
    }
    closedir(d);
    return names;
  }

  // The archive rampack writes for `data` as tools/trialdeck.
  static std::string Archive(const std::string& data) {
    return Header(721, 0100555, data.size(), 5) + "init" + std::string(2, '\0') + data +
           std::string(3 - (data.size() + 3) % 4, '\0') + Header(722, 0, 0, 11) + "TRAILER!!!" +
           std::string(4, '\0');
  }

  TempDir dir_;
};
