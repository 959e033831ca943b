// Whether a port's name exists right now, without opening it: an open would disturb a device
// that is still coming up (and resets some USB serial bridges).
#pragma once

#include <string>

// devicePath as DevicePath() gives it. Linux: a character device there (links followed);
// Windows: the COM name is known to the system (QueryDosDevice).
bool PortNodePresent(const std::string& devicePath);
