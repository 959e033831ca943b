// What the port probe does differently per OS (PortProbe_posix.cpp, PortProbe_win32.cpp); the
// rest is PortProbe.cpp. Internal to platform/.
#pragma once

#include <string>
#include <vector>

bool PortPresent(const std::string& path);    // open succeeds, or fails as held / not permitted
std::vector<std::string> ProbeThisMachine();  // the OS's folder and families
char ExtraPortsSeparator();
bool ExtraPortAccepted(const std::string& entry);  // a form of entry the variable may name
std::string OsDevicePath(const std::string& entry);
