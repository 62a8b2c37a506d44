// What the process does with its port on the way out. On exit, and on every signal whose default
// action ends the process and that can be caught (fatal_signals.h), the driver's low-latency
// setting is given back; on those signals the port's unsent output is discarded as well, so that
// a line held by flow control does not keep the dying process in close() for the driver's closing
// wait (30 s on a UART). The process then dies of the same signal: SIGHUP, SIGINT, SIGQUIT,
// SIGTERM, SIGPIPE (progress written to a closed pipe), SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM,
// SIGPROF, SIGIO, SIGPWR, SIGSTKFLT, SIGXCPU, SIGXFSZ and the real-time signals end it; SIGILL,
// SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGSEGV and SIGSYS, the faults, end it with a core dump
// (their handler runs on a stack of its own, so a stack overflow is given back too).
// SIGKILL and SIGSTOP cannot be caught: after SIGKILL the flag stays on until the adapter is
// plugged in again. A normal exit lets the output drain while it moves, so the chip's last answer
// goes out, and discards only what a held line keeps back.
#pragma once

// `fd` is the port the process holds now (-1: none). Installs the hooks on first use, before
// anything about the port is changed. A signal whose action is not the default when the hooks
// are installed keeps it: one ignored (nohup, SIGPIPE under some shells) stays ignored, one with
// a handler of its own (a sanitizer's for the faults) keeps that handler.
void fw_upload_WatchPortOnTheWayOut(int fd);
