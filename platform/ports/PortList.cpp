/*
 * Builds the list in two passes: the names PresentPorts finds, then the entries of an environment
 * variable. Holders are gathered once beforehand, keyed by device, and a local port picks up its
 * own by that key. The same key is remembered for each local port added, so a further name of one
 * device is dropped and the first one stands.
 */
#include "ports/PortList.h"

#include <algorithm>
#include <cstdlib>
#include <map>

#include "ports/PortListOs.h"
#include "ports/PortProbe.h"
#include "ports/PortProbeOs.h"
#include "comm/Comm.h"

std::vector<TListedPort> ListedPorts(const std::string& devRoot, const std::string& sysRoot,
                                     const std::string& procRoot) {
  std::map<std::string, std::vector<TPortHolder>> held;
  const bool looked = LookAtHolders(procRoot, held);
  std::vector<TListedPort> ports;
  std::vector<std::string> devices;  // of the listed ports: an alias is not listed twice
  auto add = [&](const std::string& name, const std::string& device, const TUsbIdentity& usb) {
    TListedPort p{name, usb, looked, {}};
    if (auto h = held.find(device); h != held.end()) p.holders = h->second;
    ports.push_back(p);
    devices.push_back(device);
  };
  for (const TPresentPort& p : PresentPorts(devRoot)) {
    const TUsbIdentity usb = UsbIdentityOf(p.name, sysRoot);
    if (!ListWorthy(p, usb, sysRoot)) continue;
    if (std::find(devices.begin(), devices.end(), p.device) != devices.end()) continue;
    add(p.name, p.device, usb);
  }
  const char* extra = std::getenv("QXUPDATE_EXTRA_PORTS");
  if (!extra) return ports;
  for (const std::string& entry : SplitPortList(extra, ExtraPortsSeparator())) {
    if (entry.empty()) continue;
    if (IsNetPort(entry)) {
      // A network port has no device to compare, so only the same text is a duplicate.
      if (std::none_of(ports.begin(), ports.end(),
                       [&](const TListedPort& p) { return p.name == entry; }))
        ports.push_back({entry, {}, false, {}});
      continue;
    }
    // Catches another spelling, such as "/dev/ttyACM0" for a listed "ttyACM0" on Linux; links to
    // the device are caught by the device check below.
    if (std::any_of(ports.begin(), ports.end(),
                    [&](const TListedPort& p) { return DevicePath(p.name) == DevicePath(entry); }))
      continue;
    std::string device;
    if (!ExtraPortAccepted(entry) || !ExtraPortThere(entry, device)) continue;
    if (std::find(devices.begin(), devices.end(), device) != devices.end()) continue;
    add(entry, device, {});
  }
  return ports;
}
