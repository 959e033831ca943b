#include "system/Clock.h"

namespace plat {
std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  ::localtime_s(&tm, &t);  // msvcrt's own, with its arguments in this order
  return tm;
}
}  // namespace plat
