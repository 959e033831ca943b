#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h: bcrypt.h takes its types from it.
#include <bcrypt.h>

#include "files/MadeFile.h"
#include "system/Utf16.h"

namespace plat {
namespace {
constexpr int kNameDraws = 100;   // names drawn before a folder counts as taking none
constexpr int kRandomChars = 12;  // 60 bits: Windows' names are case-blind, 32 letters serve
}  // namespace

struct TMadeFile::TOs {
  HANDLE h = INVALID_HANDLE_VALUE;
};

TMadeFile::TMadeFile(std::string path, std::unique_ptr<TOs> os)
    : path_(std::move(path)), os_(std::move(os)) {}

TMadeFile::~TMadeFile() { Remove(); }

namespace {
std::FILE* Stream(HANDLE h, bool write, int& osError) {
  HANDLE copy = nullptr;
  const HANDLE self = ::GetCurrentProcess();
  if (!::DuplicateHandle(self, h, self, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    osError = static_cast<int>(::GetLastError());
    return nullptr;
  }
  static_assert(sizeof(intptr_t) >= sizeof(HANDLE), "the C runtime takes the handle as intptr_t");
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(copy), write ? 0 : _O_RDONLY);
  if (fd < 0) {
    ::CloseHandle(copy);
    osError = ERROR_TOO_MANY_OPEN_FILES;
    return nullptr;
  }
  std::FILE* f = ::_fdopen(fd, write ? "r+b" : "rb");
  if (!f) {
    ::_close(fd);  // closes the handle with it
    osError = ERROR_TOO_MANY_OPEN_FILES;
    return nullptr;
  }
  if (std::fseek(f, 0, SEEK_SET) != 0) {
    std::fclose(f);
    osError = ERROR_SEEK;
    return nullptr;
  }
  return f;
}
}  // namespace

std::unique_ptr<TMadeFile> TMadeFile::CreateAt(const std::string& path, int& osError) {
  // CREATE_NEW: anything under the name, a link too, fails the create. Without
  // FILE_SHARE_DELETE nobody renames or removes the file while it is open; DELETE lets it be
  // removed through this handle.
  HANDLE h = ::CreateFileW(Utf16Of(path).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                           FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    osError = static_cast<int>(::GetLastError());
    return nullptr;
  }
  auto os = std::make_unique<TOs>();
  os->h = h;
  return std::unique_ptr<TMadeFile>(new TMadeFile(path, std::move(os)));
}

std::unique_ptr<TMadeFile> TMadeFile::CreateIn(const std::string& folder, const std::string& prefix,
                                               const std::string& suffix, int& osError) {
  // GetTempFileName's 16-bit part is neither unpredictable nor exclusive: the name is drawn from
  // the system's random source and created with CREATE_NEW, drawn again while it is taken.
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz234567";
  osError = ERROR_FILE_EXISTS;
  for (int draw = 0; draw < kNameDraws; ++draw) {
    unsigned char bytes[kRandomChars] = {};
    const NTSTATUS st =
        ::BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (st < 0) {
      osError = static_cast<int>(ERROR_GEN_FAILURE);
      return nullptr;
    }
    std::string name = folder + prefix;
    for (unsigned char b : bytes) name += kLetters[b & 31];
    name += suffix;
    std::unique_ptr<TMadeFile> made = CreateAt(name, osError);
    if (made) return made;
    if (osError != ERROR_FILE_EXISTS && osError != ERROR_ALREADY_EXISTS) return nullptr;
  }
  return nullptr;
}

std::FILE* TMadeFile::Writer(int& osError) {
  if (!os_) {
    osError = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  return Stream(os_->h, true, osError);
}

std::FILE* TMadeFile::Reader(int& osError) {
  if (!os_) {
    osError = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  return Stream(os_->h, false, osError);
}

void TMadeFile::Remove() {
  if (!os_) return;
  // Through the handle: the file this handle is, whatever its name leads to; gone once the
  // last handle on it closes.
  FILE_DISPOSITION_INFO gone{};
  gone.DeleteFile = TRUE;
  ::SetFileInformationByHandle(os_->h, FileDispositionInfo, &gone, sizeof gone);
  ::CloseHandle(os_->h);
  os_.reset();
}
}  // namespace plat
