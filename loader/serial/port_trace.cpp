#include "serial/port_trace.h"

#include <cstdio>
#include <cstring>
#include <sys/ioctl.h>
#include <termios.h>

#include "serial/driver_calls.h"
#include "trace/trace.h"

namespace {

const char* LockText(LockOutcome lock) {
  switch (lock) {
    case LockOutcome::Taken: return "taken";
    case LockOutcome::NotSupported: return "not supported here";
    case LockOutcome::Refused: return "refused: another process holds it";
  }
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

// The speed constants' rates, as far as a driver may choose them.
std::int32_t RateOf(speed_t code) {
  static const struct {
    speed_t code;
    std::int32_t rate;
  } kRates[] = {
      {B0, 0},           {B1200, 1200},     {B2400, 2400},       {B4800, 4800},       {B9600, 9600},
      {B19200, 19200},   {B38400, 38400},   {B57600, 57600},     {B115200, 115200},   {B230400, 230400},
      {B460800, 460800}, {B500000, 500000}, {B576000, 576000},   {B921600, 921600},   {B1000000, 1000000},
      {B1152000, 1152000}, {B1500000, 1500000}, {B2000000, 2000000}, {B3000000, 3000000}, {B4000000, 4000000},
  };
  for (const auto& entry : kRates) {
    if (entry.code == code) return entry.rate;
  }
  return -1;
}

}  // namespace

void fw_upload_TracePortOpened(int fd, const char* name, std::int32_t baudRate, bool flowControl, bool reopening,
                               LockOutcome lock, LowLatencyOutcome lowLatency) {
  if (!fw_upload_Tracing()) return;
  termios now{};
  const std::int32_t readBack = SerialDriverCalls.GetLineSettings(fd, &now) == 0 ? RateOf(cfgetospeed(&now)) : -1;
  int lines = 0;
  char modem[96] = "not given by the driver";
  if (ioctl(fd, TIOCMGET, &lines) == 0) {
    std::snprintf(modem, sizeof modem, "CTS=%d DSR=%d DCD=%d RI=%d RTS=%d DTR=%d", (lines & TIOCM_CTS) != 0,
                  (lines & TIOCM_DSR) != 0, (lines & TIOCM_CD) != 0, (lines & TIOCM_RI) != 0, (lines & TIOCM_RTS) != 0,
                  (lines & TIOCM_DTR) != 0);
  }
  fw_upload_TraceStep("%s %s: rate %d asked, %d read back; flow control %s; lock %s; low latency %s; modem lines %s",
                      reopening ? "reopen" : "open", name, baudRate, readBack, flowControl ? "on" : "off",
                      LockText(lock), LowLatencyText(lowLatency), modem);
}

void fw_upload_TracePortOpenFailed(const char* name, bool reopening, const char* step, int err) {
  if (!fw_upload_Tracing()) return;
  fw_upload_TraceStep("%s %s failed: %s: %s", reopening ? "reopen" : "open", name, step,
                      err != 0 ? std::strerror(err) : "");
}

void fw_upload_TracePortClosed(int fd, const char* name, int discarded, bool latencyGivenBack) {
  if (!fw_upload_Tracing()) return;
  fw_upload_TraceStep("close %s (descriptor %d): %d held bytes discarded; low latency %s", name, fd, discarded,
                      latencyGivenBack ? "given back" : "unchanged");
}
