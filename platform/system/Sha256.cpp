/*
 * Writes a digest as hex text and reads it back, high half of each byte first in both directions.
 */
#include "system/Sha256.h"

namespace plat {
std::string HexDigits(const TSha256& digest) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : digest) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

bool ParseSha256(const std::string& text, TSha256& digest) {
  if (text.size() != 2 * digest.size()) return false;
  auto value = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < digest.size(); ++i) {
    const int hi = value(text[2 * i]), lo = value(text[2 * i + 1]);
    // Bytes before the bad digit are already stored, so digest is partly overwritten when this
    // returns false.
    if (hi < 0 || lo < 0) return false;
    // For "1f", hi is 1 and lo is 15: 16 | 15 gives 31.
    digest[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}
}  // namespace plat
