// UTF-8 inside, UTF-16 at the boundary of the Windows API (its wide calls). Invalid sequences
// become U+FFFD either way.
#pragma once

#include <string>

namespace plat {
std::wstring Utf16Of(const std::string& utf8);
std::string FromUtf16(const std::wstring& utf16);
}  // namespace plat
