// Win32: one handle for reading and writing; every line written at the end and flushed with
// FlushFileBuffers. A new file's folder entry is not flushed separately: Windows documents no
// flush of a folder, NTFS journals the entry itself.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "files/Files.h"
#include "files/Journal.h"
#include "system/Utf16.h"

namespace plat {
// Holds the handle but does not close it: until a TJournal owns the struct, OpenOs must close the
// handle on its failures.
struct TJournal::TOs {
  HANDLE h = INVALID_HANDLE_VALUE;
};

// Constructor and destructor stand here because unique_ptr needs the complete TOs to delete it.
TJournal::TJournal(std::unique_ptr<TOs> os) : os_(std::move(os)) {}
TJournal::~TJournal() {
  if (os_ && os_->h != INVALID_HANDLE_VALUE) ::CloseHandle(os_->h);
}

namespace {
// Callers pass GetLastError() as an argument, so it is read before the text is built and other
// calls can replace it.
std::string Sentence(const std::string& path, const char* what, DWORD err) {
  return path + " " + what + " (" + FileErrorText(static_cast<int>(err)) +
         "): check the name, the folder and the disk";
}

bool SizeOf(HANDLE h, LONGLONG& size) {
  LARGE_INTEGER s{};
  if (!::GetFileSizeEx(h, &s)) return false;
  size = s.QuadPart;
  return true;
}

// SetEndOfFile cuts at the file pointer, so the pointer must be moved first. The flush puts the
// new length on the disk before another line follows. A failed step stops the chain.
bool CutTo(HANDLE h, LONGLONG size) {
  LARGE_INTEGER at{};
  at.QuadPart = size;
  return ::SetFilePointerEx(h, at, nullptr, FILE_BEGIN) && ::SetEndOfFile(h) &&
         ::FlushFileBuffers(h);
}

// Moves the handle's one file pointer, which is why Append seeks to the end again. The cast to
// DWORD holds because CutToWholeLine asks for at most 1 MiB at a time.
bool ReadAt(HANDLE h, std::string& into, size_t n, uint64_t from) {
  into.resize(n);
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(from);
  DWORD got = 0;
  return ::SetFilePointerEx(h, at, nullptr, FILE_BEGIN) &&
         ::ReadFile(h, into.data(), static_cast<DWORD>(n), &got, nullptr) && got == n;
}

// The lock byte held against every other writer that locks it (see kJournalLockByte): for the
// look and cut and for each line. Waited for a bounded time.
class TLocked {
 public:
  explicit TLocked(HANDLE h) : h_(h) {}
  ~TLocked() {
    if (!held_) return;
    OVERLAPPED at = Byte();
    ::UnlockFileEx(h_, 0, 1, 0, &at);
  }
  TLocked(const TLocked&) = delete;
  TLocked& operator=(const TLocked&) = delete;
  bool Take(const std::string& path, std::string& reason) {
    DWORD err = 0;
    const TLockTry r = TakeJournalLock(
        path,
        [&] {
          OVERLAPPED at = Byte();
          if (::LockFileEx(h_, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
            return TLockTry::Taken;
          err = ::GetLastError();
          return err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING ? TLockTry::Busy
                                                                        : TLockTry::Failed;
        },
        reason);
    if (r == TLockTry::Failed)
      reason = Sentence(path, "cannot be locked against the other writers", err);
    held_ = r == TLockTry::Taken;
    return held_;
  }

 private:
  static OVERLAPPED Byte() {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(kJournalLockByte & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(kJournalLockByte >> 32);
    return at;
  }
  HANDLE h_;
  bool held_ = false;
};

bool LookAndCut(HANDLE h, const std::string& path, const TJournalKind* kind, bool& foreign,
                std::string& reason) {
  // Open probed the name through another handle, since closed; this asks the handle that the lines
  // will be written to.
  if (::GetFileType(h) != FILE_TYPE_DISK) {
    reason = path + " is not a plain file: give the path of a plain file";
    return false;
  }
  LONGLONG signedSize = 0;
  if (!SizeOf(h, signedSize)) {
    reason = Sentence(path, "cannot be looked at", ::GetLastError());
    return false;
  }
  const TJournalCalls calls{
      [h](std::string& into, size_t n, uint64_t at) { return ReadAt(h, into, n, at); },
      [h](uint64_t keep) { return CutTo(h, static_cast<LONGLONG>(keep)); },
      [&path](const char* what) { return Sentence(path, what, ::GetLastError()); }};
  // A file just created has size 0, which LookAtJournal takes as ours, so new and old files share
  // this path.
  return CutToWholeLine(calls, path, kind, static_cast<uint64_t>(signedSize), foreign, reason);
}
}  // namespace

TJournal* TJournal::OpenOs(const std::string& path, const TJournalKind* kind, bool& foreign,
                           std::string& reason) {
  // UTF-8 names: the ANSI call cannot spell most of them.
  // Shared for writing: other stations append to the same record, one line at a time under the
  // lock.
  HANDLE h = ::CreateFileW(Utf16Of(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    reason = Sentence(path, "cannot be opened for appending", ::GetLastError());
    return nullptr;
  }
  bool looked;
  {
    TLocked lock(h);
    looked = lock.Take(path, reason) && LookAndCut(h, path, kind, foreign, reason);
  }
  if (!looked) {
    ::CloseHandle(h);
    return nullptr;
  }
  auto os = std::make_unique<TOs>();
  os->h = h;
  return new TJournal(std::move(os));
}

bool TJournal::Append(const std::string& line, std::string& reason) {
  const std::string whole = line + "\n";
  {
    TLocked lock(os_->h);
    if (!lock.Take(path_, reason)) return false;
    LONGLONG size = 0;
    if (!SizeOf(os_->h, size)) {
      reason = Sentence(path_, "cannot be looked at", ::GetLastError());
      return false;
    }
    LARGE_INTEGER end{};
    DWORD put = 0;
    const bool ok =
        ::SetFilePointerEx(os_->h, end, nullptr, FILE_END) &&
        ::WriteFile(os_->h, whole.data(), static_cast<DWORD>(whole.size()), &put, nullptr) &&
        put == whole.size();
    if (!ok) {
      const DWORD err = put == 0 ? ::GetLastError() : ERROR_DISK_FULL;
      if (put > 0) CutTo(os_->h, size);
      reason = Sentence(path_, "cannot take the next line", err);
      return false;
    }
  }
  if (!::FlushFileBuffers(os_->h)) {
    reason = Sentence(path_, "cannot be flushed to the disk", ::GetLastError());
    return false;
  }
  return true;
}

std::string HostName() {
  char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  // The size passed in counts the closing zero as well.
  DWORD n = sizeof name;
  if (!::GetComputerNameA(name, &n)) return {};
  return name;
}

std::string UtcNow() {
  // Filled by one call, so the milliseconds belong to the same instant as the seconds.
  SYSTEMTIME t{};
  ::GetSystemTime(&t);
  char text[64];
  // Fixed widths with leading zeros, 45 ms as "045", make the texts sort in order of time.
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", t.wYear, t.wMonth, t.wDay,
                t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
  return text;
}
}  // namespace plat
