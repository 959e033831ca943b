/*
 * Builds the list of port names from the machine's own ports followed by the extra ones in the
 * environment variable. ListComPorts splits that variable with SplitPortList and compares entries
 * by their DevicePath, so one port spelled two ways is listed once.
 */
#include "ports/PortProbe.h"

#include <algorithm>
#include <cstdlib>

#include "comm/Comm.h"
#include "ports/PortProbeOs.h"

namespace {
const char kExtraPortsVar[] = "QXUPDATE_EXTRA_PORTS";
}

std::vector<std::string> ProbePorts(const std::string& folder,
                                    const std::vector<PortFamily>& families) {
  std::vector<std::string> ports;
  for (const PortFamily& f : families)
    for (int n = f.first; n <= f.last; ++n) {
      std::string entry = f.prefix + std::to_string(n);
      if (PortPresent(folder + entry)) ports.push_back(entry);
    }
  return ports;
}

std::vector<std::string> SplitPortList(const std::string& value, char separator) {
  std::vector<std::string> entries;
  const std::string net = kNetPortPrefix;
  size_t pos = 0;
  // With <=, an empty value or a trailing separator still yields an empty entry, which
  // ListComPorts skips.
  while (pos <= value.size()) {
    size_t from = pos;
    // "rfc2217://HOST:PORT" holds ':', the Linux separator: the entry runs past HOST's colon.
    if (value.compare(pos, net.size(), net) == 0) {
      const size_t host = pos + net.size();
      const size_t colon =
          value.compare(host, 1, "[") == 0 ? value.find("]:", host) : value.find(':', host);
      if (colon != std::string::npos) from = value.find(':', colon) + 1;
    }
    size_t end = value.find(separator, from);
    if (end == std::string::npos) end = value.size();
    entries.push_back(value.substr(pos, end - pos));
    pos = end + 1;
  }
  return entries;
}

std::vector<std::string> ListComPorts() {
  std::vector<std::string> ports = ProbeThisMachine();
  const char* extra = std::getenv(kExtraPortsVar);
  if (!extra) return ports;
  // Looks at ports by reference, so it also sees extras added earlier in the loop: an entry
  // repeated in the variable is added once.
  auto listed = [&](const std::string& entry) {
    const std::string path = DevicePath(entry);
    return std::any_of(ports.begin(), ports.end(),
                       [&](const std::string& p) { return DevicePath(p) == path; });
  };
  for (const std::string& entry : SplitPortList(extra, ExtraPortsSeparator())) {
    if (entry.empty() || listed(entry)) continue;
    // A network port is listed as given: probing it would take the server's one connection
    // and open the device behind it.
    if (IsNetPort(entry) || (ExtraPortAccepted(entry) && ExtraPortPresent(entry)))
      ports.push_back(entry);
  }
  return ports;
}

std::string DevicePath(const std::string& entry) {
  return IsNetPort(entry) ? entry : OsDevicePath(entry);
}
