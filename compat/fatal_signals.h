// The signals whose default action ends the process, with a core dump or without, and that a
// handler can catch (SIGKILL and SIGSTOP cannot): one list for both programs, which differ only
// in what they do about each. Header only, for C++.
#pragma once

#include <signal.h>

#include <initializer_list>

// Calls visit(sig) for each of them, the real-time signals last.
template <typename Visit>
void for_each_fatal_signal(Visit&& visit) {
  for (const int sig : {SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGUSR1, SIGSEGV, SIGUSR2,
                        SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSYS}) {
    visit(sig);
  }
#ifdef SIGSTKFLT
  visit(SIGSTKFLT);
#endif
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) visit(sig);
}

// The faults the kernel raises for an instruction of the program's own (a bad instruction,
// address, bus access or division): the program's state is not to be trusted then.
inline bool is_program_fault(int sig) { return sig == SIGILL || sig == SIGBUS || sig == SIGFPE || sig == SIGSEGV; }
