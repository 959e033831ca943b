#include "system/Shown.h"

#include <cstdint>
#include <cstdio>

namespace {
// The length of the valid UTF-8 sequence at s[at] and its code point; 0 when there is none
// (a stray continuation byte, an overlong form, a surrogate, beyond U+10FFFF, cut short).
size_t Sequence(std::string_view s, size_t at, uint32_t& cp) {
  const auto b = [&](size_t i) { return static_cast<uint8_t>(s[at + i]); };
  const uint8_t lead = b(0);
  size_t n;
  uint32_t min;
  if (lead < 0x80) {
    cp = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2, cp = lead & 0x1Fu, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3, cp = lead & 0x0Fu, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4, cp = lead & 0x07u, min = 0x10000;
  } else {
    return 0;
  }
  if (at + n > s.size()) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3Fu);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool Harmful(uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}
}  // namespace

namespace plat {
std::string ShownText(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    uint32_t cp = 0;
    const size_t n = Sequence(text, at, cp);
    if (n == 0 || Harmful(cp)) {
      shown += '?';
      at += n ? n : 1;
    } else {
      shown.append(text, at, n);
      at += n;
    }
  }
  return shown;
}

std::string JsonShown(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (size_t at = 0; at < json.size();) {
    uint32_t cp = 0;
    const size_t n = Sequence(json, at, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD, as the dump's own handler does
      ++at;
      continue;
    }
    // C0 is escaped by the dump already (and a raw one cannot stand in a JSON string).
    if (cp >= 0x20 && Harmful(cp)) {
      char escaped[16];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(cp));
      out += escaped;
    } else {
      out.append(json, at, n);
    }
    at += n;
  }
  return out;
}
}  // namespace plat
