// rampack: writes an initramfs (newc cpio) holding tools/trialdeck as the executable "init".
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include "newc_writer.h"
#include "output_file.h"

namespace {

const char* const kSourcePath = "tools/trialdeck";
constexpr std::uint32_t kInitMode = 0100555;  // regular file, r-x for everyone

void print_help() {
  std::puts("rampack - CPIO image creation utility\nUsage:");
  std::puts("\trampack [options]");
  std::puts("Options:\n\t-o, --output <image>   Output CPIO image\n\t-h, --help             Show help options");
}

// Why the "init" entry could not be written whole; `err` is the errno that came with it.
void report_init_failure(newc_result result, const char* output, int err) {
  switch (result) {
    case newc_result::too_large:
      std::fprintf(stderr, "rampack: %s is too large for a newc archive (4 GiB or more)\n", kSourcePath);
      break;
    case newc_result::source_shrank:
      std::fprintf(stderr, "rampack: %s changed while it was read: it ended before the size it had at the start\n",
                   kSourcePath);
      break;
    case newc_result::read_failed:
      std::fprintf(stderr, "rampack: error reading %s: %s\n", kSourcePath, std::strerror(err));
      break;
    case newc_result::write_failed:
      std::fprintf(stderr, "rampack: error writing %s: %s\n", output, std::strerror(err));
      break;
    case newc_result::written:
      break;
  }
}

// Standard output closed after the version or the help text: a text that did not reach it whole
// (a full disk, a closed pipe where SIGPIPE is ignored) is an error. 0 or 1, the exit status.
int close_stdout() {
  if (std::fclose(stdout) == 0) return 0;
  std::fprintf(stderr, "rampack: cannot write standard output: %s\n", std::strerror(errno));
  return 1;
}

// tools/trialdeck, opened once: the archive is made from this descriptor, which must be a regular
// file the runner may read. -1 after one line on standard error.
int open_trialdeck(struct stat* st) {
  const int fd = open_newc_source(kSourcePath);
  const char* reason = nullptr;
  if (fd < 0 || fstat(fd, st) != 0) reason = std::strerror(errno);
  else if (S_ISDIR(st->st_mode)) reason = std::strerror(EISDIR);
  else if (!S_ISREG(st->st_mode)) reason = "Not a regular file";
  else return fd;
  std::fprintf(stderr, "rampack: cannot read %s: %s\n", kSourcePath, reason);
  if (fd >= 0) close(fd);
  return -1;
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
        return close_stdout();
      case 'h':
        print_help();
        return close_stdout();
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
  // A file size limit fails the write (EFBIG), which is reported and cleaned up, instead of
  // ending the process half way.
  std::signal(SIGXFSZ, SIG_IGN);

  struct stat source_st {};
  const int source = open_trialdeck(&source_st);
  if (source < 0) return 1;
  output_file out;
  // The source must survive a mistaken -o: output_open refuses it, before anything is written.
  if (!output_open(&out, output, &source_st)) return 1;
  const newc_result init = write_newc_entry_from(out.stream, source, next_ino++, kInitMode, "init");
  if (init != newc_result::written) {
    const int err = errno;
    output_discard(&out);  // an earlier archive stays as it was
    report_init_failure(init, output, err);
    return 1;
  }
  write_newc_entry(out.stream, nullptr, next_ino++, 0, "TRAILER!!!");
  return output_commit(&out) ? 0 : 1;
}
