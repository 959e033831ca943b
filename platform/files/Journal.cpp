// The open of a journal, one place for every OS: what the name holds is looked at first.
#include "files/Journal.h"

#include <thread>

#include "files/Files.h"

namespace plat {
TLockTry TakeJournalLock(const std::string& path, const std::function<TLockTry()>& tryOnce,
                         std::string& reason) {
  // On the steady clock, so a change of the system time neither shortens nor stretches the wait.
  const auto deadline = std::chrono::steady_clock::now() + kJournalLockWait;
  for (;;) {
    const TLockTry r = tryOnce();
    if (r != TLockTry::Busy) return r;
    // Checked only after a busy try, so the lock is tried at least once however late the thread
    // runs.
    if (std::chrono::steady_clock::now() >= deadline) {
      reason = path + " is kept locked by another program: end that program, or give another name";
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::unique_ptr<TJournal> TJournal::Open(const std::string& path, std::string& reason,
                                         const TJournalKind* kind, bool* foreign) {
  bool notOurs = false;
  if (foreign) *foreign = false;
  // A folder or a device refused here leaves foreign false; only the look inside OpenOs can set
  // it.
  if (!RegularOrAbsent(path, reason)) return nullptr;
  std::unique_ptr<TJournal> j(OpenOs(path, kind, notOurs, reason));
  if (foreign) *foreign = notOurs;
  // OpenOs does not store the path; Append needs it for its lock and error sentences.
  if (j) j->path_ = path;
  return j;
}
}  // namespace plat
