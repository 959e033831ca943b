// The port error's words on POSIX systems.
#include <cstring>
#include <string>

#include "comm/CommError.h"

const char kCommPermissionAdvice[] =
    "join the dialout group (sudo adduser $USER dialout), then log in again.";

std::string CommShownName(const std::string& device) { return device; }

std::string CommOsText(int osError) { return std::strerror(osError); }
