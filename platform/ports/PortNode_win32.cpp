#include <windows.h>

#include "ports/PortNode.h"

bool PortNodePresent(const std::string& devicePath) {
  // "\\.\COM3": QueryDosDevice takes the name without the prefix.
  const std::string prefix = "\\\\.\\";
  const std::string name = devicePath.compare(0, prefix.size(), prefix) == 0
                               ? devicePath.substr(prefix.size())
                               : devicePath;
  char target[512] = {};
  return !name.empty() && ::QueryDosDeviceA(name.c_str(), target, sizeof target) != 0;
}
