#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "ports/PortListOs.h"
#include "ports/PortProbe.h"
#include "ports/PortProbeOs.h"
#include "ports/PortWatch.h"

namespace {
const char kDevFolder[] = "/dev/";

// USB CDC adapters first (the analyzer shows as ttyACM), then USB serial bridges, then on-board
// UARTs, then any other serial port; by number within each.
const char* const kFamilyOrder[] = {"ttyACM", "ttyUSB", "ttyS"};

struct TOrderKey {
  size_t family;         // its place in kFamilyOrder; past its end for the others
  std::string prefix;    // the name without its trailing digits
  unsigned long number;  // its trailing digits
  bool operator<(const TOrderKey& o) const {
    return std::tie(family, prefix, number) < std::tie(o.family, o.prefix, o.number);
  }
};

TOrderKey OrderKey(const std::string& name) {
  size_t digits = name.size();
  while (digits > 0 && std::isdigit(static_cast<unsigned char>(name[digits - 1]))) --digits;
  TOrderKey key{std::size(kFamilyOrder), name.substr(0, digits), 0};
  const std::string number = name.substr(digits).substr(0, 9);
  if (!number.empty()) key.number = std::stoul(number);
  for (size_t i = 0; i < std::size(kFamilyOrder); ++i)
    if (key.prefix == kFamilyOrder[i]) key.family = i;
  return key;
}
}  // namespace

bool PortPresent(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  // Held by another program or not ours to open: still a port the user should see.
  return errno == EACCES || errno == EBUSY;
}

std::vector<std::string> ProbeThisMachine() {
  // Opening each candidate would raise DTR on every serial device of the machine (boards that
  // reset on it reset): the names come from the system's list, as qxflash list takes them.
  std::vector<TPresentPort> worthy;
  for (const TPresentPort& p : PresentPorts())
    if (ListWorthy(p, UsbIdentityOf(p.name), {})) worthy.push_back(p);
  std::stable_sort(worthy.begin(), worthy.end(), [](const TPresentPort& a, const TPresentPort& b) {
    return OrderKey(a.name) < OrderKey(b.name);
  });
  // An alias of a listed port (sorted after its family's own names) is not listed twice.
  std::vector<std::string> names, devices;
  for (const TPresentPort& p : worthy) {
    if (std::find(devices.begin(), devices.end(), p.device) != devices.end()) continue;
    devices.push_back(p.device);
    names.push_back(p.name);
  }
  return names;
}

bool ExtraPortPresent(const std::string& entry) {
  std::string device;
  return ExtraPortThere(entry, device);
}

char ExtraPortsSeparator() { return ':'; }

bool ExtraPortAccepted(const std::string& entry) { return !entry.empty() && entry[0] == '/'; }

std::string OsDevicePath(const std::string& entry) {
  if (!entry.empty() && entry[0] == '/') return entry;
  return kDevFolder + entry;
}
