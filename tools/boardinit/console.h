// Output of the board's init: every line starts with "board: " so that the host can pick the
// init's lines out of the kernel messages on the same console.
#pragma once

#include <cstdint>
#include <string>

namespace boardinit {

// Opens /dev/console as standard input, output and error (the kernel gives PID 1 none when the
// archive has no /dev/console). False when it cannot.
bool AttachConsole();

// Prints "board: " and the formatted text and a newline, unbuffered.
void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Milliseconds on the monotonic clock.
std::uint64_t NowMs();

// The value of an environment variable (the kernel passes unknown name=value boot parameters
// to init that way), or `fallback`.
std::string Setting(const char* name, const char* fallback = "");

}  // namespace boardinit
