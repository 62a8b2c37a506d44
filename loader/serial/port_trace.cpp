/*
 * Turns a port's open, failed open and close into trace entries, each doing nothing when tracing
 * is off. The open entry asks the driver again for the line settings, to show the rate actually in
 * force beside the one requested, and for the modem line states. Lock and low-latency outcomes are
 * named in words by two lookups.
 */
#include "serial/port_trace.h"

#include <cstdio>
#include <cstring>
#include <sys/ioctl.h>  // TIOCM_*
#include <termios.h>

#include "serial/driver_calls.h"
#include "serial/speed_codes.h"
#include "trace/trace.h"

namespace {

const char* LockText(LockOutcome lock) {
  switch (lock) {
    case LockOutcome::Taken: return "taken";
    case LockOutcome::NotSupported: return "not supported here";
    case LockOutcome::Refused: return "refused: another process holds it";
  }
  // Reached only by a value outside the listed enumerators, such as one cast from an integer.
  return "?";
}

const char* LowLatencyText(LowLatencyOutcome outcome) {
  switch (outcome) {
    case LowLatencyOutcome::NotOffered: return "not offered by the driver";
    case LowLatencyOutcome::AlreadyOn: return "on before, left on";
    case LowLatencyOutcome::TurnedOn: return "off before, now on";
    case LowLatencyOutcome::Refused: return "off, the driver refused it";
  }
  return "?";
}

}  // namespace

void fw_upload_TracePortOpened(int fd, const char* name, std::int32_t baudRate, bool flowControl, bool reopening,
                               LockOutcome lock, LowLatencyOutcome lowLatency) {
  if (!fw_upload_Tracing()) return;
  termios now{};
  // -1 when the settings cannot be read; 0 when the speed read back has no rate in either table.
  const std::int32_t readBack = SerialDriverCalls.GetLineSettings(fd, &now) == 0 ? fw_upload_RateOfSpeed(cfgetospeed(&now)) : -1;
  int lines = 0;
  char modem[96] = "not given by the driver";
  if (SerialDriverCalls.ModemLines(fd, &lines) == 0) {
    // Each line prints as 0 or 1: with only CTS and RTS up this gives "CTS=1 DSR=0 DCD=0 RI=0
    // RTS=1 DTR=0".
    std::snprintf(modem, sizeof modem, "CTS=%d DSR=%d DCD=%d RI=%d RTS=%d DTR=%d", (lines & TIOCM_CTS) != 0,
                  (lines & TIOCM_DSR) != 0, (lines & TIOCM_CD) != 0, (lines & TIOCM_RI) != 0, (lines & TIOCM_RTS) != 0,
                  (lines & TIOCM_DTR) != 0);
  }
  trace::PortOpened(reopening ? "reopen" : "open", name, baudRate, readBack, flowControl ? "on" : "off", LockText(lock),
                    LowLatencyText(lowLatency), modem);
}

void fw_upload_TracePortOpenFailed(const char* name, bool reopening, const char* step, int err) {
  if (!fw_upload_Tracing()) return;
  // An err of 0, as passed for the refused lock and the wrong rate, leaves the reason empty.
  trace::PortOpenFailed(reopening ? "reopen" : "open", name, step, err != 0 ? std::strerror(err) : "");
}

void fw_upload_TracePortClosed(int fd, const char* name, int discarded, bool latencyGivenBack) {
  if (!fw_upload_Tracing()) return;
  trace::PortClosed(name, fd, discarded, latencyGivenBack ? "given back" : "unchanged");
}
