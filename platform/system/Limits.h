// What the system lets this process hold at once: open files and threads, for a count made
// before many devices are touched (each device's port, wake, read-back file and trace).
#pragma once

namespace plat {
constexpr long kNoLimit = -1;  // the system sets none that the process can know

// Open files (descriptors) this process may hold, raised first toward want as far as the system
// allows (the soft limit up to the hard one); kNoLimit where there is no such limit.
long RaiseOpenFileLimit(long want);
// Descriptors open now; 0 where the system does not tell.
long OpenFilesNow();
// Threads (processes, counted per user) this user may run, raised toward want as above;
// kNoLimit also where the system does not hold this process to it (real user root).
long RaiseThreadLimit(long want);
// Threads the system counts against that limit now: every thread of every process of this
// process's real user, this one's included; 0 where the system does not tell.
long UserThreadsNow();
}  // namespace plat
