#include <sched.h>
#include <time.h>

#include <cerrno>

#include "system/Sleep.h"

namespace plat {
void Sleep(unsigned ms) {
  if (ms == 0) {
    sched_yield();
    return;
  }
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // An interrupted nanosleep stores the unslept time in left, so the next round sleeps only the
  // remainder.
  while (nanosleep(&left, &left) == -1 && errno == EINTR) {
  }
}
}  // namespace plat
