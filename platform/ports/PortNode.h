// Whether a port's name exists right now, without opening it: an open would disturb a device
// that is still coming up (and resets some USB serial bridges).
#pragma once

#include <string>

// devicePath as DevicePath() gives it. Linux: a character device there (links followed);
// Windows: the COM name is known to the system (QueryDosDevice).
bool PortNodePresent(const std::string& devicePath);

// What the name leads to, as PresentPorts() tells it (TPresentPort::device): two names of one
// device give the same. Empty when the name leads to no port now.
std::string PortNodeDevice(const std::string& devicePath);
