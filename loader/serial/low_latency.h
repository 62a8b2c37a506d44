// Low latency on the port. A USB serial adapter holds the bytes it receives until its latency
// timer runs out (16 ms by default on FTDI's) unless 62 of them are waiting, so each short chip
// request reaches the loader that much later; the driver's ASYNC_LOW_LATENCY flag cuts the timer
// to 1 ms. The flag outlives the process on the device, so the earlier setting is given back
// before the process ends (exit_hooks.h).
#pragma once

// What became of the request, for the trace.
enum class LowLatencyOutcome { NotOffered, AlreadyOn, TurnedOn, Refused };

// Sets ASYNC_LOW_LATENCY on `fd` where the driver offers it (TIOCGSERIAL / TIOCSSERIAL) and
// remembers the earlier setting. Where the driver does not (a pseudo-terminal answers ENOTTY,
// some drivers EINVAL or EPERM), nothing changes and nothing is said.
LowLatencyOutcome fw_upload_RequestLowLatency(int fd);

// Gives `fd` its earlier setting back if fw_upload_RequestLowLatency changed it; safe in a
// signal handler. Called before the port is closed and when the process ends. True when it did.
bool fw_upload_RestoreLatency(int fd);

// The descriptor whose setting is to be given back, or -1.
int fw_upload_LatencyChangedFd();
