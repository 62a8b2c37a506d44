// What the process does with its port on the way out: on exit, and on every signal that ends it
// and can be caught (SIGINT, SIGTERM and SIGHUP, the usual ways out of a wait for a board that
// never answers; SIGQUIT; SIGPIPE, once progress reaches a closed pipe), the driver's low-latency
// setting is given back; on those signals the port's unsent output is discarded as well, so that
// a line held by flow control does not keep the dying process in close() for the driver's
// closing wait (30 s on a UART). A normal exit lets the output drain while it moves, so the chip's
// last answer goes out, and discards only what a held line keeps back.
#pragma once

// `fd` is the port the process holds now (-1: none). Installs the hooks on first use, before
// anything about the port is changed; signals that were ignored when the process started (nohup,
// SIGPIPE under some shells) stay ignored.
void fw_upload_WatchPortOnTheWayOut(int fd);
