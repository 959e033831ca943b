// Linux: the open descriptors are counted in /proc/self/fd; the limits are getrlimit's.
#include <dirent.h>
#include <sys/resource.h>

#include "system/Limits.h"

namespace plat {
namespace {
// Returns the soft limit in force afterwards, which may be below want; a failed query and an
// unlimited resource both give kNoLimit.
long Raise(int resource, long want) {
  rlimit r{};
  if (::getrlimit(resource, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return kNoLimit;
  if (want > 0 && static_cast<rlim_t>(want) > r.rlim_cur) {
    rlimit up = r;
    // The hard limit caps the request: with soft 1024 and hard 4096, want 8192 gives 4096.
    up.rlim_cur = r.rlim_max == RLIM_INFINITY || static_cast<rlim_t>(want) < r.rlim_max
                      ? static_cast<rlim_t>(want)
                      : r.rlim_max;
    // r changes only on success, so a refused raise still reports the old limit.
    if (::setrlimit(resource, &up) == 0) r = up;
  }
  return static_cast<long>(r.rlim_cur);
}
}  // namespace

long RaiseOpenFileLimit(long want) { return Raise(RLIMIT_NOFILE, want); }

long RaiseThreadLimit(long want) { return Raise(RLIMIT_NPROC, want); }

long OpenFilesNow() {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return 0;
  long n = 0;
  while (const dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n > 0 ? n - 1 : 0;  // the folder's own descriptor
}
}  // namespace plat
