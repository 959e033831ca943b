// What the port probe does differently per OS (PortProbe_posix.cpp, PortProbe_win32.cpp); the
// rest is PortProbe.cpp. Internal to platform/.
#pragma once

#include <string>
#include <vector>

bool PortPresent(const std::string& path);  // open succeeds, or fails as held / not permitted
// The OS's ports. Linux: the system's list of serial ports (sysfs), as qxflash list filters it,
// nothing opened; Windows: the probe of the COM names.
std::vector<std::string> ProbeThisMachine();
// An extra port named in the variable is there. Linux: a character device (not opened);
// Windows: its probe.
bool ExtraPortPresent(const std::string& entry);
char ExtraPortsSeparator();
bool ExtraPortAccepted(const std::string& entry);  // a form of entry the variable may name
std::string OsDevicePath(const std::string& entry);
