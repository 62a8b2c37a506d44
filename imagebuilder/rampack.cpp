// rampack: writes an initramfs (newc cpio) holding tools/trialdeck as the executable "init".
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <sys/stat.h>

#include "newc_writer.h"

namespace {

const char* const kSourcePath = "tools/trialdeck";
constexpr std::uint32_t kInitMode = 0100555;  // regular file, r-x for everyone

void print_help() {
  std::puts("rampack - CPIO image creation utility\nUsage:");
  std::puts("\trampack [options]");
  std::puts("Options:\n\t-o, --output <image>   Output CPIO image\n\t-h, --help             Show help options");
}

bool source_too_large() {
  struct stat st {};
  return stat(kSourcePath, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > NEWC_MAX_FILE_SIZE;
}

[[noreturn]] void fail_too_large() {
  std::fprintf(stderr, "rampack: %s is too large for a newc archive (4 GiB or more)\n", kSourcePath);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  static const struct option long_options[] = {
      {"output", required_argument, nullptr, 'o'},
      {"version", no_argument, nullptr, 'v'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };

  const char* output = nullptr;
  for (;;) {
    const int opt = getopt_long(argc, argv, "o:vh", long_options, nullptr);
    if (opt == -1) break;
    switch (opt) {
      case 'o':
        output = optarg;
        break;
      case 'v':
        std::puts("5.78");
        return 0;
      case 'h':
        print_help();
        return 0;
      default:  // getopt_long has already said what was wrong
        return 1;
    }
  }
  if (optind < argc) {
    std::fputs("Invalid command line parameters\n", stderr);
    return 1;
  }
  if (output == nullptr) {
    std::fputs("Failed to specify output file\n", stderr);
    return 1;
  }
  // Checked before the output is opened, so an existing archive is not truncated for nothing.
  if (source_too_large()) fail_too_large();

  std::FILE* out = std::fopen(output, "we");
  if (out == nullptr) {
    std::fprintf(stderr, "rampack: cannot open %s: %s\n", output, std::strerror(errno));
    return 1;
  }
  if (!write_newc_entry(out, kSourcePath, next_ino++, kInitMode, "init")) {
    std::fclose(out);  // empty: the source grew after the check above, and nothing was written
    fail_too_large();
  }
  write_newc_entry(out, nullptr, next_ino++, 0, "TRAILER!!!");

  const bool write_failed = std::ferror(out) != 0;
  const int write_errno = errno;
  if (std::fclose(out) != 0 || write_failed) {
    std::fprintf(stderr, "rampack: error writing %s: %s\n", output,
                 std::strerror(write_failed ? write_errno : errno));
    return 1;
  }
  return 0;
}
