/*
 * Weighs a run's open files, then its threads, against what the system grants; the first shortfall
 * ends the check. The file base is fixed at construction, while the thread count is read afresh on
 * each call.
 */
#include "Budget.h"

#include <algorithm>

#include "system/Limits.h"

TBudget::TBudget() : base_(plat::OpenFilesNow()) {}

bool TBudget::Fits(int devices, bool traced, bool recorded, std::string& why, int running) const {
  // With base_ 3, 32 traced devices and a record: 3 + 32 * 6 + 4 + 1 = 200.
  const long files = base_ + static_cast<long>(devices) * (kFilesPerDevice + (traced ? 1 : 0)) +
                     kFilesShared + (recorded ? 1 : 0);
  const std::string what =
      std::to_string(devices) + (devices == 1 ? " device needs " : " devices need ");
  const long mayOpen = plat::RaiseOpenFileLimit(files);
  if (mayOpen != plat::kNoLimit && mayOpen < files) {
    why = what + std::to_string(files) + " open files; this process may open " +
          std::to_string(mayOpen) + ": raise `ulimit -n`";
    return false;
  }
  // The limit counts the user's threads, not this process's: other programs' take room too.
  const long more = static_cast<long>(devices - running) * kThreadsPerDevice;
  // A count below one is taken as one, since the calling thread itself runs.
  const long now = std::max(plat::UserThreadsNow(), 1L);
  const long threads = now + more;
  const long mayRun = plat::RaiseThreadLimit(threads);
  if (mayRun != plat::kNoLimit && mayRun < threads) {
    why = what + std::to_string(more) + " more threads; this user runs " + std::to_string(now) +
          " and may run " + std::to_string(mayRun) + ": raise `ulimit -u`";
    return false;
  }
  // why is left as the caller passed it.
  return true;
}
