/*
 * Asks the system's table of DOS device names instead of opening the port; a name counts as
 * present exactly when it has a target there.
 */
#include <windows.h>

#include "ports/PortNode.h"

namespace {
// "\\.\COM3": QueryDosDevice takes the name without the prefix.
std::string DosName(const std::string& devicePath) {
  const std::string prefix = "\\\\.\\";
  return devicePath.compare(0, prefix.size(), prefix) == 0 ? devicePath.substr(prefix.size())
                                                           : devicePath;
}
}  // namespace

bool PortNodePresent(const std::string& devicePath) { return !PortNodeDevice(devicePath).empty(); }

std::string PortNodeDevice(const std::string& devicePath) {
  const std::string name = DosName(devicePath);
  char target[512] = {};
  if (name.empty() || ::QueryDosDeviceA(name.c_str(), target, sizeof target) == 0) return {};
  // The buffer can hold several strings; the copy ends at the first null, which leaves the current
  // target.
  return target;
}
