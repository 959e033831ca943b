#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "ports/PortRoots.h"
#include "ports/PortWatch.h"

namespace fs = std::filesystem;

namespace {

bool UsbFamily(const std::string& name) {
  return name.rfind("ttyACM", 0) == 0 || name.rfind("ttyUSB", 0) == 0;
}

std::string FirstLine(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}
}  // namespace

std::vector<TPresentPort> PresentPorts(const std::string& devRoot) {
  const std::string root = devRoot.empty() ? plat::PortNamesFolder() : devRoot;
  std::vector<TPresentPort> ports;
  DIR* dir = ::opendir(root.c_str());
  if (!dir) return ports;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name.rfind("tty", 0) != 0) continue;  // serial ports are tty*, whatever the driver
    struct stat st {};
    // stat, not lstat: a link (a by-id name, a test's link to a pseudo-terminal) counts by what
    // it leads to; a dangling one is no port.
    if (::stat((root + "/" + name).c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
    ports.push_back(
        {name, UsbFamily(name), std::to_string(static_cast<unsigned long long>(st.st_rdev))});
  }
  ::closedir(dir);
  std::sort(ports.begin(), ports.end(),
            [](const TPresentPort& a, const TPresentPort& b) { return a.name < b.name; });
  return ports;
}

namespace {
// device: a "device" link of sysfs that leads to the USB interface (ttyACM) or to the serial
// converter's port below it (ttyUSB); the USB device with idVendor is one or two folders up.
TUsbIdentity IdentityBehind(const fs::path& device) {
  constexpr int kLevelsUp = 3;
  std::error_code ec;
  fs::path p = fs::canonical(device, ec);
  if (ec) return {};
  for (int up = 0; up <= kLevelsUp && !p.empty() && p != p.root_path(); ++up, p = p.parent_path()) {
    if (!fs::exists(p / "idVendor", ec)) continue;
    TUsbIdentity id;
    id.vendor = FirstLine(p / "idVendor");
    id.product = FirstLine(p / "idProduct");
    id.serial = FirstLine(p / "serial");
    id.location = p.filename().string();
    id.manufacturer = FirstLine(p / "manufacturer");
    id.productName = FirstLine(p / "product");
    return id;
  }
  return {};
}

fs::path Tree(const std::string& sysRoot) {
  return sysRoot.empty() ? plat::UsbIdentityTree() : sysRoot;
}
}  // namespace

TUsbIdentity UsbIdentityOf(const std::string& name, const std::string& sysRoot) {
  return IdentityBehind(Tree(sysRoot) / "class" / "tty" / name / "device");
}

TUsbIdentity UsbIdentityOfNode(const std::string& node, const std::string& sysRoot) {
  const bool numbers = !node.empty() && node.find_first_not_of("0123456789:") == std::string::npos;
  if (!numbers) return {};
  return IdentityBehind(Tree(sysRoot) / "dev" / "char" / node / "device");
}
