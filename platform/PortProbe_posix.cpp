#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "PortProbe.h"

namespace {
const char kDevFolder[] = "/dev/";
const char kExtraPortsVar[] = "QXUPDATE_EXTRA_PORTS";

// USB CDC adapters first (the analyzer shows as ttyACM), then USB serial bridges, then on-board
// UARTs.
const std::vector<PortFamily>& LinuxFamilies() {
  static const std::vector<PortFamily> families = {
      {"ttyACM", 0, 255}, {"ttyUSB", 0, 255}, {"ttyS", 0, 31}};
  return families;
}

bool Present(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  // Held by another program or not ours to open: still a port the user should see.
  return errno == EACCES || errno == EBUSY;
}
}  // namespace

std::vector<std::string> ProbePorts(const std::string& folder,
                                    const std::vector<PortFamily>& families) {
  std::vector<std::string> ports;
  for (const PortFamily& f : families)
    for (int n = f.first; n <= f.last; ++n) {
      std::string entry = f.prefix + std::to_string(n);
      if (Present(folder + entry)) ports.push_back(entry);
    }
  return ports;
}

std::vector<std::string> ListComPorts() {
  std::vector<std::string> ports = ProbePorts(kDevFolder, LinuxFamilies());
  if (const char* extra = std::getenv(kExtraPortsVar)) {
    std::stringstream list(extra);
    std::string path;
    while (std::getline(list, path, ':'))
      if (!path.empty() && path[0] == '/' && Present(path)) ports.push_back(path);
  }
  return ports;
}

std::string DevicePath(const std::string& entry) {
  if (!entry.empty() && entry[0] == '/') return entry;
  return kDevFolder + entry;
}
