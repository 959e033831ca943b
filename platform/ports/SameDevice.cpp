/*
 * Decides whether a port seen now is the device a run started with. PortsNow takes a snapshot of
 * the ports, CaseOf reduces the snapshots to the facts about one port, and SameDevice turns those
 * facts into a verdict without looking at the system. The follow flag is process-wide, and CaseOf
 * copies it into each case.
 */
#include "ports/SameDevice.h"

#include <algorithm>
#include <atomic>

namespace {
std::atomic<bool> followBySerial{true};
}  // namespace

void SetFollowBySerial(bool follow) { followBySerial.store(follow); }
bool FollowBySerial() { return followBySerial.load(); }

std::vector<TPortRef> PortsNow() {
  std::vector<TPortRef> ports;
  for (const TPresentPort& p : PresentPorts()) {
    TUsbIdentity usb = UsbIdentityOf(p.name);
    if (!usb.Known()) continue;
    ports.push_back({p.name, p.name, p.device, std::move(usb)});
  }
  return ports;
}

bool SameIdentity(const TUsbIdentity& a, const TUsbIdentity& b) {
  // Testing a is enough, as b must have the same vendor; two ports without identity are never the
  // same.
  return a.Known() && a.vendor == b.vendor && a.product == b.product && a.serial == b.serial &&
         a.location == b.location;
}

TSame SameDevice(const TSameCase& c) {
  if (!c.device.Known()) return c.ownName ? TSame::NameOnly : TSame::Other;
  if (!c.now.Known()) return TSame::Other;
  const bool samePlace = !c.now.location.empty() && c.now.location == c.device.location;
  if (samePlace) {
    if (SameIdentity(c.now, c.device)) return TSame::Device;
    // One socket holds one device: what enumerated there anew is the device's bootloader (or
    // its new firmware) unless the device itself still shows elsewhere.
    return !c.presentBefore && !c.oldElsewhere ? TSame::Device : TSame::Other;
  }
  // From here the place differs or is unknown, so the serial alone can speak for the device.
  if (c.placeOnly || c.device.serial.empty() || c.now.serial != c.device.serial)
    return TSame::Other;
  if (c.presentBefore) return TSame::Other;
  return c.serialElsewhere > 0 ? TSame::Twins : TSame::Device;
}

TSameCase CaseOf(const TPortRef& port, const TUsbIdentity& device, bool ownName,
                 const std::vector<TPortRef>& now, const std::vector<TPortRef>* before) {
  TSameCase c;
  c.device = device;
  c.now = port.usb;
  c.ownName = ownName;
  c.placeOnly = !FollowBySerial();
  // Nothing seen before the device left: a new identity at its place is not taken on trust.
  c.presentBefore = !before
                        ? !SameIdentity(port.usb, device)
                        : std::any_of(before->begin(), before->end(), [&](const TPortRef& b) {
                            // The device's own earlier entry does not count, or its plain return
                            // would look like a port that had been there all along.
                            return SameIdentity(b.usb, port.usb) && !SameIdentity(b.usb, device);
                          });
  for (const TPortRef& p : now) {
    if (p.name == port.name) continue;
    if (SameIdentity(p.usb, device)) c.oldElsewhere = true;
    if (!device.serial.empty() && p.usb.serial == device.serial) ++c.serialElsewhere;
  }
  return c;
}
