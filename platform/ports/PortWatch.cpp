/*
 * Matches port names against shell patterns and renames the port within an entry. InPortFolder and
 * RenamedEntry both split an entry at its last slash or backslash and compare folders by file
 * identity, not by spelling; a comparison that fails counts as outside.
 */
#include "ports/PortWatch.h"

#include <cctype>
#include <filesystem>
#include <system_error>

#include "ports/PortRoots.h"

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
      // On a mismatch the last star takes one more character and matching resumes behind it:
      // "tty*1" against "tty11" first spends its 1 on the fourth character, then succeeds with
      // mark at 4.
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool InPortFolder(const std::string& entry) {
  const size_t cut = entry.find_last_of("/\\");
  // A device path such as \\.\COM3 is accepted by its prefix, without asking the file system.
  if (cut == std::string::npos || entry.rfind("\\\\.\\", 0) == 0) return true;
  std::error_code ec;
  return std::filesystem::equivalent(std::filesystem::path(entry.substr(0, cut + 1)),
                                     plat::PortNamesFolder(), ec);
}

std::string RenamedEntry(const std::string& entry, const std::string& name) {
  const size_t cut = entry.find_last_of("/\\");
  if (cut == std::string::npos) return name;
  if (entry.rfind("\\\\.\\", 0) == 0) return entry.substr(0, cut + 1) + name;
  const std::string root = plat::PortNamesFolder();
  std::error_code ec;
  const std::filesystem::path folder(entry.substr(0, cut + 1));
  if (!std::filesystem::equivalent(folder, root, ec)) return root + "/" + name;
  return entry.substr(0, cut + 1) + name;
}
