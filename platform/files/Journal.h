// A file of lines that only grows, each line on the disk before the next is written: a crash or
// a power loss loses no earlier line. With the host's name and the UTC time that a line of such
// a record names.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "files/JournalLook.h"

namespace plat {
// How long an open or an append waits for another writer's lock: each holds it for one look or
// one line, far less than this.
constexpr std::chrono::seconds kJournalLockWait{10};

// Every writer, of this program or another, takes the file's exclusive lock for its look and cut
// and for each line: flock(LOCK_EX) on the whole file; on Windows LockFileEx on the one byte at
// kJournalLockByte (beyond any data, so readers are never held back).
constexpr uint64_t kJournalLockByte = uint64_t{1} << 62;

// One try at the lock (the OS's call, not waiting): taken, held by another writer, or failed.
enum class TLockTry { Taken, Busy, Failed };
// Tries again while busy, for at most kJournalLockWait. On Busy at the end, reason names the
// holder's part; on Failed, the caller says why (it has the system's error).
TLockTry TakeJournalLock(const std::string& path, const std::function<TLockTry()>& tryOnce,
                         std::string& reason);

class TJournal {
 public:
  // Opens path for appending, creating it (and flushing its folder, so the new name survives a
  // power loss) when it is not there. A folder, a pipe, a device is refused without blocking. An
  // existing file that is not of kind (see LookAtJournal) is refused as it is, foreign set; a
  // last line of its kind cut short (a crash mid-write) is cut back to the last whole line.
  // nullptr with one plain sentence in reason.
  static std::unique_ptr<TJournal> Open(const std::string& path, std::string& reason,
                                        const TJournalKind* kind = nullptr,
                                        bool* foreign = nullptr);
  ~TJournal();
  TJournal(const TJournal&) = delete;
  TJournal& operator=(const TJournal&) = delete;

  // line (without its newline) in one append, then flushed to the disk. A short write is cut
  // back so that the file ends with a whole line. False with the system's sentence in reason.
  bool Append(const std::string& line, std::string& reason);

 private:
  struct TOs;
  explicit TJournal(std::unique_ptr<TOs> os);
  // Per OS: the open and the look at what is there already; nullptr with the sentence in reason.
  static TJournal* OpenOs(const std::string& path, const TJournalKind* kind, bool& foreign,
                          std::string& reason);
  std::unique_ptr<TOs> os_;
  std::string path_;
};

std::string HostName();
// Now in UTC, ISO 8601 with milliseconds: "2026-12-17T01:30:05.123Z".
std::string UtcNow();
}  // namespace plat
