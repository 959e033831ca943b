#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "ports/PortProbe.h"
#include "ports/PortProbeOs.h"

namespace {
const char kDevFolder[] = "/dev/";

// USB CDC adapters first (the analyzer shows as ttyACM), then USB serial bridges, then on-board
// UARTs.
const std::vector<PortFamily>& LinuxFamilies() {
  static const std::vector<PortFamily> families = {
      {"ttyACM", 0, 255}, {"ttyUSB", 0, 255}, {"ttyS", 0, 31}};
  return families;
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

std::vector<std::string> ProbeThisMachine() { return ProbePorts(kDevFolder, LinuxFamilies()); }

char ExtraPortsSeparator() { return ':'; }

bool ExtraPortAccepted(const std::string& entry) { return !entry.empty() && entry[0] == '/'; }

std::string OsDevicePath(const std::string& entry) {
  if (!entry.empty() && entry[0] == '/') return entry;
  return kDevFolder + entry;
}
