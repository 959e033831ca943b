// What the port list does differently per OS (PortList_linux.cpp, PortList_win32.cpp).
// Internal to platform/.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "comm/PortHolder.h"
#include "ports/PortWatch.h"

// A present port that is a serial port worth listing.
bool ListWorthy(const TPresentPort& port, const TUsbIdentity& usb, const std::string& sysRoot);
// An extra port's device as TPresentPort::device spells it; false when it is not there.
bool ExtraPortThere(const std::string& entry, std::string& device);
// Holders by device number; false when the system does not tell.
bool LookAtHolders(const std::string& procRoot,
                   std::map<std::string, std::vector<TPortHolder>>& held);
