// Windows sets no per-process count of handles or threads that a few hundred devices reach.
#include "system/Limits.h"

namespace plat {
long RaiseOpenFileLimit(long) { return kNoLimit; }
long RaiseThreadLimit(long) { return kNoLimit; }
long OpenFilesNow() { return 0; }
long UserThreadsNow() { return 0; }
}  // namespace plat
