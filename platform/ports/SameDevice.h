// One port as a value, and what decides that a port is the device a run started with. USB gives
// a freed name to whichever device enumerates next, a maker may burn one serial number into every
// unit, and a bootloader may enumerate with an identity of its own at the same place: the name
// alone, and the serial alone, are not the device.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ports/PortWatch.h"

// A port as it was seen at one moment.
struct TPortRef {
  std::string entry;  // as given, or the name the device was followed to (with its folder)
  std::string name;   // the port's own name, as shown ("ttyACM0")
  std::string node;   // what the name led to (TPresentPort::device); empty: not looked at
  TUsbIdentity usb;   // empty where the system gives none
};

// The device of a run: its identity, taken at the run's first open, and the ports that were
// there before it last left the bus (the boot order, the run request). Carried into every later
// open of the run.
struct TRunDevice {
  TUsbIdentity usb;
  std::optional<std::vector<TPortRef>> before;  // none: not looked at
};

// Every USB-identified port present now, with its identity (a look at the system, no open).
std::vector<TPortRef> PortsNow();

// Full equality: the same ids, serial and place.
bool SameIdentity(const TUsbIdentity& a, const TUsbIdentity& b);

// What a port is for the run's device.
enum class TSame {
  Device,    // the device
  NameOnly,  // the run's device has no identity: its own name is all there is
  Other,     // another device, or nothing that tells it is the device
  Twins,     // the device's serial on more than one unit now: nothing tells which one it is
};

// The facts one port gives, against the run's device.
struct TSameCase {
  TUsbIdentity device;   // the run's, taken at its first open
  TUsbIdentity now;      // the port's now
  bool ownName = false;  // the name the device was last on
  // A port with this very identity was there before the device left (the boot order, the run
  // request): not the device coming back.
  bool presentBefore = false;
  bool oldElsewhere = false;  // the device's own identity shows on another port now
  // Only the device's own place tells (a station, which sees every plug itself): the serial at
  // another place is another plug, never the device followed there.
  bool placeOnly = false;
  int serialElsewhere = 0;    // other ports now that give the device's serial number
};
// The rules, in order:
// - the device has no identity: its own name only (NameOnly), any other name is not it;
// - the very identity at the same place: the device;
// - the same place with another identity (a bootloader with a serial or product id of its own),
//   newly enumerated, while the old identity shows nowhere else: the device;
// - elsewhere, the same serial number on a port that was not there before, while no other unit
//   gives that serial: the device; with another unit giving it: Twins;
// - anything else: Other.
TSame SameDevice(const TSameCase& c);

// Whether a device is followed by its serial number to another USB place (true unless set):
// a station sets false once at its start, since it updates a device at a new place as a plug of
// its own. Any thread; the looks that follow take it.
void SetFollowBySerial(bool follow);
bool FollowBySerial();

// The facts of port against device, from the ports now and the ports before the device left
// (none before: nothing known, so only the very identity is taken for the device).
TSameCase CaseOf(const TPortRef& port, const TUsbIdentity& device, bool ownName,
                 const std::vector<TPortRef>& now, const std::vector<TPortRef>* before);
