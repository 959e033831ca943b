/*
 * Adds up the descriptors and threads a run needs at most, asks for each limit to be raised to
 * that sum, and refuses at the first one still too low.
 */
#include "Budget.h"

#include "system/Limits.h"

TBudget::TBudget() : base_(plat::OpenFilesNow()) {}

bool TBudget::Fits(int devices, bool traced, bool recorded, std::string& why) const {
  // With 3 files open at construction, 8 traced devices and a record: 3 + 8 * 6 + 4 + 1 = 56.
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
  // Reached only once the files fit, so why names one shortage; 8 devices give 1 + 8 * 2 = 17.
  const long threads = 1 + static_cast<long>(devices) * kThreadsPerDevice;
  const long mayRun = plat::RaiseThreadLimit(threads);
  if (mayRun != plat::kNoLimit && mayRun < threads) {
    why = what + std::to_string(threads) + " threads; this user may run " + std::to_string(mayRun) +
          ": raise `ulimit -u`";
    return false;
  }
  return true;
}
