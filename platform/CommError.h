// The sentences of ECommError, one place for every OS and port type. Internal to platform/.
#pragma once

#include <string>

#include "CommInt.h"

// device: the device path as opened; the OS file shows it the way the user picked it.
ECommError MakeCommError(ECommError::Kind kind, int osError, const std::string& device);

// Per OS (CommInt_posix.cpp, CommInt_win32.cpp).
std::string CommShownName(const std::string& device);  // "COM3" for "\\.\COM3"
std::string CommOsText(int osError);                   // the system's words, "" for 0
extern const char kCommPermissionAdvice[];  // what to do when the user may not open a port
