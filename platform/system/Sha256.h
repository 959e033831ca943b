// SHA-256 of bytes in memory, from the system's own implementation (nettle on Linux, BCrypt on
// Windows): the image is pinned by it before any device is touched.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace plat {
using TSha256 = std::array<uint8_t, 32>;

// False only when the system's provider cannot be used (Windows: BCrypt refused).
bool Sha256(const uint8_t* bytes, size_t n, TSha256& digest);

// 64 lower-case hex digits.
std::string HexDigits(const TSha256& digest);
// True when text is 64 hex digits (either case); digest holds them.
bool ParseSha256(const std::string& text, TSha256& digest);
}  // namespace plat
