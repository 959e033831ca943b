#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "ports/PortListOs.h"
#include "ports/PortRoots.h"

namespace fs = std::filesystem;

bool ListWorthy(const TPresentPort& port, const TUsbIdentity& usb, const std::string& sysRoot) {
  if (port.usb || usb.Known()) return true;
  // Consoles, ptys and the like have no device behind their sysfs entry. A serial driver makes
  // a place for every port it might have (ttyS0 to ttyS31); "type" 0 is one with no UART.
  const fs::path entry =
      fs::path(sysRoot.empty() ? plat::UsbIdentityTree() : sysRoot) / "class" / "tty" / port.name;
  std::error_code ec;
  if (!fs::exists(entry / "device", ec)) return false;
  std::ifstream type(entry / "type");
  std::string value;
  return !(type && std::getline(type, value) && value == "0");
}

bool ExtraPortThere(const std::string& entry, std::string& device) {
  struct stat st {};
  if (::stat(entry.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  device = std::to_string(static_cast<unsigned long long>(st.st_rdev));
  return true;
}

bool LookAtHolders(const std::string& procRoot,
                   std::map<std::string, std::vector<TPortHolder>>& held) {
  held = HeldDevices(procRoot);
  return true;
}
