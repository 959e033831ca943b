#include "ports/PortWatch.h"

#include <cctype>

namespace {
bool Same(char a, char b) {
#ifdef _WIN32
  return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
#else
  return a == b;
#endif
}
}  // namespace

bool NameMatches(const std::string& pattern, const std::string& name) {
  // Iterative, with one back-track point: linear in the common cases, never recursive.
  size_t p = 0, n = 0, star = std::string::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || Same(pattern[p], name[n]))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
    } else if (star != std::string::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}
