// What the process does with its port on the way out: on exit, and on SIGINT, SIGTERM or SIGHUP
// (the usual ways out of a wait for a board that never answers), the driver's low-latency
// setting is given back; on those signals the port's unsent output is discarded as well, so that
// a line held by flow control does not keep the dying process in close() for the driver's
// closing wait (30 s on a UART). A normal exit lets the output drain while it moves, so the chip's
// last answer goes out, and discards only what a held line keeps back.
#pragma once

// `fd` is the port the process holds now (-1: none). Installs the hooks on first use; signals
// that were ignored when the process started (nohup) stay ignored.
void fw_upload_WatchPortOnTheWayOut(int fd);
