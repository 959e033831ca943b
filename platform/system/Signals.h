// POSIX signals, the way both programs take them: a handler that only notes the signal, system
// calls restarted after it. No counterpart on Windows, which has no such signals.
#pragma once

namespace plat {
// Installs handler for sig. keepIgnored: a signal the program was started with ignored stays
// ignored (SIGHUP under nohup: the program is meant to outlive the terminal).
void CatchSignal(int sig, void (*handler)(int), bool keepIgnored = false);
}  // namespace plat
