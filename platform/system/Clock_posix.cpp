/*
 * Converts through localtime_r, which fills the caller's own buffer.
 */
#include "system/Clock.h"

namespace plat {
std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}
}  // namespace plat
