// A bound on a death test's child. gtest waits for the child without limit, so a child caught
// in a wait that never ends (a mutant's, or a fault's) would hold the test until ctest's time-out
// with no word of why. Bounded children say so and end instead.
#pragma once

#include <unistd.h>

#include <chrono>
#include <thread>

// Real seconds a death test's child may take: far beyond what any of them needs, also under
// qemu-user and the sanitizers, since the waits they test run on virtual time.
inline constexpr int kChildBoundSeconds = 60;

// Runs `body` in the child with the bound: a child still running after kChildBoundSeconds
// writes "child still running after N s: a wait that does not end" on standard error and ends
// with status 125. Use as EXPECT_EXIT(Bounded([&] { ... }), ...). The watch is a thread, not a
// timer signal, so the signals the code under test handles stay its own.
template <typename Body>
void Bounded(Body&& body) {
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(kChildBoundSeconds));
    static const char text[] = "child still running after 60 s: a wait that does not end\n";
    static_assert(kChildBoundSeconds == 60, "the text names the bound");
    const ssize_t ignored = write(STDERR_FILENO, text, sizeof text - 1);
    (void)ignored;
    _exit(125);
  }).detach();
  body();
}
