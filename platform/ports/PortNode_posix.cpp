/*
 * Answers from stat() alone, which follows links, so a link and its target give the same device
 * number as text.
 */
#include <sys/stat.h>

#include "ports/PortNode.h"

bool PortNodePresent(const std::string& devicePath) {
  struct stat st {};
  return ::stat(devicePath.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

std::string PortNodeDevice(const std::string& devicePath) {
  struct stat st {};
  if (::stat(devicePath.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return {};
  return std::to_string(static_cast<unsigned long long>(st.st_rdev));
}
