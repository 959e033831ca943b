// Windows shows no program's open handles to a user program (only a kernel-mode tool or the
// restart manager for files would): nothing is seen, the busy reason stays the plain one.
#include <windows.h>

#include "comm/PortHolder.h"

std::vector<TPortHolder> PortHolders(const std::string&, const std::string&) { return {}; }

std::map<std::string, std::vector<TPortHolder>> HeldDevices(const std::string&) { return {}; }

bool ModemManagerRuns(const std::string&) { return false; }

bool HoldersTold(const std::string&) { return false; }

int OwnProcessId() { return static_cast<int>(::GetCurrentProcessId()); }
