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
struct TJournal::TOs {
  HANDLE h = INVALID_HANDLE_VALUE;
};

TJournal::TJournal(std::unique_ptr<TOs> os) : os_(std::move(os)) {}
TJournal::~TJournal() {
  if (os_ && os_->h != INVALID_HANDLE_VALUE) ::CloseHandle(os_->h);
}

namespace {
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

bool CutTo(HANDLE h, LONGLONG size) {
  LARGE_INTEGER at{};
  at.QuadPart = size;
  return ::SetFilePointerEx(h, at, nullptr, FILE_BEGIN) && ::SetEndOfFile(h) &&
         ::FlushFileBuffers(h);
}

bool ReadAt(HANDLE h, std::string& into, size_t n, uint64_t from) {
  into.resize(n);
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(from);
  DWORD got = 0;
  return ::SetFilePointerEx(h, at, nullptr, FILE_BEGIN) &&
         ::ReadFile(h, into.data(), static_cast<DWORD>(n), &got, nullptr) && got == n;
}

// Looks at the first and the last bytes only (never the whole of a large file): a file of
// another kind is left as it is, a last line of ours cut short is cut away.
bool CutToWholeLine(HANDLE h, const std::string& path, const TJournalKind* kind, bool& foreign,
                    std::string& reason) {
  LONGLONG signedSize = 0;
  if (!SizeOf(h, signedSize)) {
    reason = Sentence(path, "cannot be looked at", ::GetLastError());
    return false;
  }
  const uint64_t size = static_cast<uint64_t>(signedSize);
  const uint64_t from = size > kJournalTailLook ? size - kJournalTailLook : 0;
  std::string head, tail;
  if (!ReadAt(h, tail, static_cast<size_t>(size - from), from) ||
      (from > 0 && !ReadAt(h, head, kJournalHeadLook, 0))) {
    reason = Sentence(path, "cannot be read", ::GetLastError());
    return false;
  }
  const TJournalLook look = LookAtJournal(kind, size, head, from, tail);
  if (!look.ours) {
    foreign = true;
    reason = path + " is not " + (kind ? kind->name : "a file of lines") + ": " + look.why + "; " +
             (kind ? kind->advice : "give another name");
    return false;
  }
  if (look.keep == size) return true;
  if (!CutTo(h, static_cast<LONGLONG>(look.keep))) {
    reason = Sentence(path, "cannot be cut back to its last whole line", ::GetLastError());
    return false;
  }
  return true;
}
}  // namespace

std::unique_ptr<TJournal> TJournal::Open(const std::string& path, std::string& reason,
                                         const TJournalKind* kind, bool* foreign) {
  bool notOurs = false;
  if (foreign) *foreign = false;
  if (!RegularOrAbsent(path, reason)) return nullptr;
  // UTF-8 names: the ANSI call cannot spell most of them.
  HANDLE h = ::CreateFileW(Utf16Of(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    reason = Sentence(path, "cannot be opened for appending", ::GetLastError());
    return nullptr;
  }
  if (::GetFileType(h) != FILE_TYPE_DISK) {
    ::CloseHandle(h);
    reason = path + " is not a plain file: give the path of a plain file";
    return nullptr;
  }
  if (!CutToWholeLine(h, path, kind, notOurs, reason)) {
    if (foreign) *foreign = notOurs;
    ::CloseHandle(h);
    return nullptr;
  }
  auto os = std::make_unique<TOs>();
  os->h = h;
  std::unique_ptr<TJournal> j(new TJournal(std::move(os)));
  j->path_ = path;
  return j;
}

bool TJournal::Append(const std::string& line, std::string& reason) {
  const std::string whole = line + "\n";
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
  if (!::FlushFileBuffers(os_->h)) {
    reason = Sentence(path_, "cannot be flushed to the disk", ::GetLastError());
    return false;
  }
  return true;
}

std::string HostName() {
  char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD n = sizeof name;
  if (!::GetComputerNameA(name, &n)) return {};
  return name;
}

std::string UtcNow() {
  SYSTEMTIME t{};
  ::GetSystemTime(&t);
  char text[64];
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", t.wYear, t.wMonth, t.wDay,
                t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
  return text;
}
}  // namespace plat
