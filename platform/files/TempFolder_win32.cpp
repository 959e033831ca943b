#include <windows.h>

#include "files/TempFolder.h"
#include "system/Utf16.h"

namespace plat {
std::string TempFolder() {
  // TMP, TEMP, the user's profile or the Windows folder, as Windows chooses; with its backslash.
  wchar_t buf[MAX_PATH + 1] = {};
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
  if (n == 0 || n > MAX_PATH) return ".\\";
  std::string folder = FromUtf16(std::wstring(buf, n));
  if (folder.back() != '\\' && folder.back() != '/') folder += '\\';
  return folder;
}
}  // namespace plat
