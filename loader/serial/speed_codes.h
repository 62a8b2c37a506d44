// The line rates the loader asks for and their speed constants, and the rates a driver may fall
// back to, for naming what it chose.
#pragma once

#include <cstdint>
#include <termios.h>

struct BaudCode {
  std::int32_t rate;
  speed_t code;
};

inline constexpr BaudCode kBaudCodes[] = {
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {3000000, B3000000},
};

// Rates a driver may fall back to, for naming what it chose.
inline constexpr BaudCode kOtherCodes[] = {
    {50, B50},     {75, B75},     {110, B110},   {134, B134},       {150, B150},
    {200, B200},   {300, B300},   {600, B600},   {1200, B1200},     {1800, B1800},
    {2400, B2400}, {4800, B4800}, {2000000, B2000000}, {2500000, B2500000},
    {3500000, B3500000}, {4000000, B4000000},
};

// Any rate outside the table (2000000 among them) gives B0, the hang-up setting; not an error.
constexpr speed_t fw_upload_SpeedCode(std::int32_t rate) {
  for (const BaudCode& entry : kBaudCodes) {
    if (entry.rate == rate) return entry.code;
  }
  return B0;
}

static_assert(fw_upload_SpeedCode(115200) == B115200 && fw_upload_SpeedCode(3000000) == B3000000);
static_assert(fw_upload_SpeedCode(2000000) == B0 && fw_upload_SpeedCode(4800) == B0 && fw_upload_SpeedCode(-1) == B0);

// The rate of a speed constant, 0 when it has none.
constexpr std::int32_t fw_upload_RateOfSpeed(speed_t code) {
  for (const BaudCode& entry : kBaudCodes) {
    if (entry.code == code) return entry.rate;
  }
  for (const BaudCode& entry : kOtherCodes) {
    if (entry.code == code) return entry.rate;
  }
  return 0;
}
