// Baud numbers and termios speed codes, both ways: the serial port, the simulated device's
// pseudo-terminal and the Wine tests' Linux peer read the rate the other side set. POSIX only.
#pragma once

#include <termios.h>

#include <cstdint>

// The link runs at 3,000,000 baud after the boot probe at 115200: a termios without these codes
// cannot reach the analyzer at all.
#if !defined(B115200) || !defined(B3000000)
#error "this system's termios has no speed code for 115200 or 3000000 baud, the analyzer's rates"
#endif

namespace plat {
struct TSpeedCode {
  speed_t code;
  uint32_t baud;
};

// The rates above 38400 are not POSIX: each only where the system has its code.
inline constexpr TSpeedCode kSpeedCodes[] = {
    {B9600, 9600},       {B19200, 19200}, {B38400, 38400},
#ifdef B57600
    {B57600, 57600},
#endif
    {B115200, 115200},
#ifdef B230400
    {B230400, 230400},
#endif
#ifdef B460800
    {B460800, 460800},
#endif
#ifdef B921600
    {B921600, 921600},
#endif
#ifdef B1000000
    {B1000000, 1000000},
#endif
#ifdef B2000000
    {B2000000, 2000000},
#endif
    {B3000000, 3000000},
#ifdef B4000000
    {B4000000, 4000000},
#endif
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
