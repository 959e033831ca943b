// Baud numbers and termios speed codes, both ways: the serial port, the simulated device's
// pseudo-terminal and the Wine tests' Linux peer read the rate the other side set. POSIX only.
#pragma once

#include <termios.h>

#include <cstdint>

namespace plat {
struct TSpeedCode {
  speed_t code;
  uint32_t baud;
};

inline constexpr TSpeedCode kSpeedCodes[] = {
    {B9600, 9600},       {B19200, 19200},     {B38400, 38400},     {B57600, 57600},
    {B115200, 115200},   {B230400, 230400},   {B460800, 460800},   {B921600, 921600},
    {B1000000, 1000000}, {B2000000, 2000000}, {B3000000, 3000000}, {B4000000, 4000000},
};

// 0 for a code without a rate here.
constexpr uint32_t BaudOf(speed_t code) {
  for (const TSpeedCode& s : kSpeedCodes)
    if (s.code == code) return s.baud;
  return 0;
}

// B0 (hang up) for a rate termios has no code for here.
constexpr speed_t SpeedOf(uint32_t baud) {
  for (const TSpeedCode& s : kSpeedCodes)
    if (s.baud == baud) return s.code;
  return B0;
}
}  // namespace plat
