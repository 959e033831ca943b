#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h: bcrypt.h takes its types from it.
#include <bcrypt.h>

#include <algorithm>
#include <iterator>
#include <vector>

#include "files/FilesOs.h"
#include "system/Utf16.h"

namespace plat {
namespace files {
TFault FaultOf(int osError, TOpenMode) {
  switch (static_cast<DWORD>(osError)) {
    case ERROR_FILE_NOT_FOUND:
      return TFault::Missing;
    case ERROR_PATH_NOT_FOUND:
      return TFault::FolderMissing;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return TFault::Exists;
    case ERROR_ACCESS_DENIED:
      return TFault::DeniedOrReadOnly;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return TFault::HeldOpen;
    default:
      return TFault::Other;
  }
}
}  // namespace files

namespace {
using files::FolderReason;
using files::Refused;

std::string NotDiskReason(const std::string& path, DWORD type) {
  return files::NotPlainReason(path, type == FILE_TYPE_PIPE   ? "a pipe"
                                     : type == FILE_TYPE_CHAR ? "a device"
                                                              : "not a plain file");
}

TOpened Failed(const std::string& path, TOpenMode mode, DWORD err) {
  return files::FailedOpen(path, mode, static_cast<int>(err));
}
}  // namespace

bool RemoveFile(const std::string& path) { return ::DeleteFileW(Utf16Of(path).c_str()) != 0; }

bool CreateNewFile(const std::string& path) {
  // CREATE_NEW fails when anything exists under the name; msvcrt's fopen knows no "x" mode.
  HANDLE h = ::CreateFileW(Utf16Of(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  ::CloseHandle(h);
  return true;
}

TOpened OpenFile(const std::string& path, TOpenMode mode) {
  // CreateFileW refuses a folder with a bare "access denied": say what it is instead.
  const std::wstring wide = Utf16Of(path);
  const DWORD attrs = ::GetFileAttributesW(wide.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY))
    return mode == TOpenMode::CreateNew ? Failed(path, mode, ERROR_FILE_EXISTS)
                                        : Refused(FolderReason(path));

  // Never CREATE_ALWAYS / TRUNCATE_EXISTING: a name that turns out to be a device or a pipe
  // must be left as it was; a plain file is emptied only after the checks below.
  const DWORD access = mode == TOpenMode::Read ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
  const DWORD disposition = mode == TOpenMode::Read      ? OPEN_EXISTING
                            : mode == TOpenMode::Replace ? OPEN_ALWAYS
                                                         : CREATE_NEW;
  HANDLE h = ::CreateFileW(wide.c_str(), access, FILE_SHARE_READ, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Failed(path, mode, ::GetLastError());

  auto fail = [&](TOpened r) {
    ::CloseHandle(h);
    return r;
  };
  const DWORD type = ::GetFileType(h);
  if (type != FILE_TYPE_DISK) return fail(Refused(NotDiskReason(path, type)));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return fail(Failed(path, mode, ::GetLastError()));
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return fail(Refused(FolderReason(path)));
  if (mode == TOpenMode::Replace &&
      (::SetFilePointer(h, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER ||
       !::SetEndOfFile(h)))
    return fail(Failed(path, mode, ::GetLastError()));

  static_assert(sizeof(intptr_t) >= sizeof(HANDLE), "the C runtime takes the handle as intptr_t");
  const int fd =
      ::_open_osfhandle(reinterpret_cast<intptr_t>(h), mode == TOpenMode::Read ? _O_RDONLY : 0);
  if (fd < 0) return fail(Failed(path, mode, ERROR_TOO_MANY_OPEN_FILES));
  std::FILE* f = ::_fdopen(fd, mode == TOpenMode::Read ? "rb" : "w+b");
  if (!f) {
    ::_close(fd);  // closes the handle with it
    return Failed(path, mode, ERROR_TOO_MANY_OPEN_FILES);
  }
  TOpened r;
  r.file = f;
  return r;
}

// Windows links need a privilege to make and name no owner that tells a planted one apart.
TOpened OpenSource(const std::string& path) { return OpenFile(path, TOpenMode::Read); }

TOpened ReplaceWithNewFile(const std::string& path) {
  // Made under a name of its own beside the name and renamed over it through its handle: a link
  // under the name is replaced, never followed. The rename needs DELETE access on the handle.
  const std::string::size_type cut = path.find_last_of("\\/:");
  const std::string beside = cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
  const std::wstring wide = Utf16Of(path);
  const DWORD attrs = ::GetFileAttributesW(wide.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY))
    return Refused(FolderReason(path));
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz234567";
  constexpr int kNameDraws = 100;
  HANDLE h = INVALID_HANDLE_VALUE;
  DWORD err = ERROR_FILE_EXISTS;
  for (int draw = 0; draw < kNameDraws && h == INVALID_HANDLE_VALUE; ++draw) {
    unsigned char bytes[12] = {};
    if (::BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG) < 0)
      return Failed(path, TOpenMode::Replace, ERROR_GEN_FAILURE);
    std::string made = beside + "~qx";
    for (unsigned char b : bytes) made += kLetters[b & 31];
    made += ".tmp";
    h = ::CreateFileW(Utf16Of(made).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ,
                      nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) err = ::GetLastError();
    if (h == INVALID_HANDLE_VALUE && err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) break;
  }
  if (h == INVALID_HANDLE_VALUE) {
    // The folder takes no new file: a plain file under the name is emptied where it is.
    if (attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_REPARSE_POINT) &&
        err == ERROR_ACCESS_DENIED)
      return OpenFile(path, TOpenMode::Replace);
    return Failed(path, TOpenMode::Replace, err);
  }
  std::vector<unsigned char> info(sizeof(FILE_RENAME_INFO) + wide.size() * sizeof(wchar_t));
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(info.data());
  rename->ReplaceIfExists = TRUE;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(wide.size() * sizeof(wchar_t));
  std::copy(wide.begin(), wide.end(), rename->FileName);
  if (!::SetFileInformationByHandle(h, FileRenameInfo, rename, static_cast<DWORD>(info.size()))) {
    err = ::GetLastError();
    FILE_DISPOSITION_INFO gone{};
    gone.DeleteFile = TRUE;
    ::SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone);
    ::CloseHandle(h);
    return Failed(path, TOpenMode::Replace, err);
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), 0);
  if (fd < 0) {
    ::CloseHandle(h);
    return Failed(path, TOpenMode::Replace, ERROR_TOO_MANY_OPEN_FILES);
  }
  std::FILE* f = ::_fdopen(fd, "wb");
  if (!f) {
    ::_close(fd);
    return Failed(path, TOpenMode::Replace, ERROR_TOO_MANY_OPEN_FILES);
  }
  TOpened r;
  r.file = f;
  return r;
}

bool RegularOrAbsent(const std::string& path, std::string& reason) {
  const std::wstring wide = Utf16Of(path);
  const DWORD attrs = ::GetFileAttributesW(wide.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    reason = FolderReason(path);
    return false;
  }
  // Only an open tells a device or a pipe (NUL, COM3, \\.\pipe\x) from a file; asking for no
  // access reads the handle's kind without reading or writing anything.
  HANDLE h = ::CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return true;  // nothing there, or nothing that opens
  const DWORD type = ::GetFileType(h);
  ::CloseHandle(h);
  if (type == FILE_TYPE_DISK) return true;
  reason = NotDiskReason(path, type);
  return false;
}

bool SameFile(const std::string& a, const std::string& b) {
  // No access asked for: only the identity is read. Backup semantics let a folder open too.
  auto identity = [](const std::string& path, BY_HANDLE_FILE_INFORMATION& info) {
    HANDLE h = ::CreateFileW(Utf16Of(path).c_str(), 0,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool ok = ::GetFileInformationByHandle(h, &info) != 0;
    ::CloseHandle(h);
    return ok;
  };
  BY_HANDLE_FILE_INFORMATION ia{};
  BY_HANDLE_FILE_INFORMATION ib{};
  if (!identity(a, ia) || !identity(b, ib)) return false;
  return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
         ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
}

std::string FileErrorText(int osError) {
  wchar_t buf[512] = {};
  const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, static_cast<DWORD>(osError), 0, buf,
                                   static_cast<DWORD>(std::size(buf)), nullptr);
  std::string s = FromUtf16(std::wstring(buf, n));
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '.'))
    s.pop_back();
  return s.empty() ? "error " + std::to_string(osError) : s;
}
}  // namespace plat
