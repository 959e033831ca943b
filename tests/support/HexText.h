// Bytes as the upper-case hex digits of the bootloader's frames, for expected frames in tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

inline std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (uint8_t b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 0xF];
  }
  return s;
}
