// Linux: the open descriptors are counted in /proc/self/fd, the user's threads in /proc/*/status;
// the limits are getrlimit's.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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

long RaiseThreadLimit(long want) {
  // The kernel does not hold a real uid 0 to RLIMIT_NPROC (setrlimit(2)).
  if (::getuid() == 0) return kNoLimit;
  return Raise(RLIMIT_NPROC, want);
}

long UserThreadsNow() {
  DIR* d = ::opendir("/proc");
  if (!d) return 0;
  const unsigned long me = ::getuid();
  long n = 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string path = std::string("/proc/") + e->d_name + "/status";
    std::FILE* f = std::fopen(path.c_str(), "re");
    if (!f) continue;  // ended meanwhile, or hidden: another user's
    char line[256];
    bool mine = false;
    long threads = 0;
    while (std::fgets(line, sizeof line, f)) {
      if (std::strncmp(line, "Uid:", 4) == 0) mine = std::strtoul(line + 4, nullptr, 10) == me;
      if (std::strncmp(line, "Threads:", 8) == 0) threads = std::strtol(line + 8, nullptr, 10);
    }
    std::fclose(f);
    if (mine) n += threads;
  }
  ::closedir(d);
  return n;
}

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
