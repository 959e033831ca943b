#include <io.h>
#include <windows.h>

#include <cstdio>

#include "system/StdFds.h"

namespace plat {
void OpenStandardStreams() {
  struct TStream {
    DWORD id;
    std::FILE* stream;
    const wchar_t* mode;
  };
  const TStream streams[] = {{STD_INPUT_HANDLE, stdin, L"r"},
                             {STD_OUTPUT_HANDLE, stdout, L"w"},
                             {STD_ERROR_HANDLE, stderr, L"w"}};
  for (const TStream& s : streams) {
    const HANDLE h = ::GetStdHandle(s.id);
    if (h != nullptr && h != INVALID_HANDLE_VALUE) continue;
    // The runtime's stream and the standard handle both onto NUL: what is written there goes
    // nowhere, and no missing handle is ever written to.
    if (!::_wfreopen(L"NUL", s.mode, s.stream)) continue;
    const intptr_t os = ::_get_osfhandle(::_fileno(s.stream));
    if (os != -1) ::SetStdHandle(s.id, reinterpret_cast<HANDLE>(os));
  }
}
}  // namespace plat
