// The port error's words on POSIX systems.
#include <unistd.h>

#include <cstring>
#include <string>

#include "comm/CommError.h"

const char kCommPermissionAdvice[] =
    "join the dialout group (sudo adduser $USER dialout), then log in again.";

std::string CommShownName(const std::string& device) { return device; }

std::string CommOsText(int osError) { return std::strerror(osError); }

std::string CommGuide() {
  static const std::string guide = [] {
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path);
    return n > 0 && n < static_cast<ssize_t>(sizeof path) ? CommGuideOf(std::string(path, n))
                                                          : std::string();
  }();
  return guide;
}
