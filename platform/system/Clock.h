// The local calendar time of a moment, safe from any thread (several sessions name read-back
// files at once; std::localtime shares one buffer between them).
#pragma once

#include <ctime>

namespace plat {
std::tm LocalTime(std::time_t t);
}  // namespace plat
