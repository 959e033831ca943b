#include <windows.h>

#include "Files.h"

namespace plat {
bool CreateNewFile(const std::string& path) {
  // CREATE_NEW fails when anything exists under the name; msvcrt's fopen knows no "x" mode.
  HANDLE h = ::CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  ::CloseHandle(h);
  return true;
}
}  // namespace plat
