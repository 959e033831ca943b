/*
 * Asks the terminal driver for stderr's width, and lets SIGWINCH raise a flag that tells the
 * caller when to ask again.
 */
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>

#include "TermSize.h"
#include "system/Signals.h"

namespace {
constexpr int kDefaultColumns = 80;
std::atomic<bool> gResized{true};  // the first draw reads the width
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler stores it");

void OnResize(int) { gResized.store(true); }
}  // namespace

bool StderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

bool EnableEscapes() {
  plat::CatchSignal(SIGWINCH, OnResize);
  return true;
}

int TerminalColumns() {
  winsize ws{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return kDefaultColumns;
}

// Reads and clears in one step, so a resize arriving just after is kept for the next call.
bool TerminalResized() { return gResized.exchange(false); }
