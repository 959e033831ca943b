// The serial ports of this machine with what the system tells of each, found without opening
// any (an open resets some USB serial bridges and would disturb a port another program uses):
// for qxflash list.
#pragma once

#include <string>
#include <vector>

#include "comm/PortHolder.h"
#include "ports/PortWatch.h"

struct TListedPort {
  std::string name;  // as --port takes it: "ttyACM0", "COM3", a path or a network port
  TUsbIdentity usb;  // empty when the system gives none
  // Linux: the processes the user may look at are looked at (holders may be empty); Windows,
  // network ports: who holds a port is not known.
  bool holdersLooked = false;
  std::vector<TPortHolder> holders;
};

// The ports present under devRoot (PresentPorts), those that are serial ports: Linux: a USB
// serial port, or one whose sysfs entry has a device behind it (not a console, not a serial
// driver's place with no UART); Windows: every COM name. Then the extra ports named in
// QXUPDATE_EXTRA_PORTS (as ListComPorts reads it) not listed yet: a network port as given,
// a local one where it exists (Linux: a character device; Windows: as given). devRoot and sysRoot
// as PresentPorts and UsbIdentityOf take them; procRoot: the system's when empty, a test's tree
// otherwise.
std::vector<TListedPort> ListedPorts(const std::string& devRoot, const std::string& sysRoot,
                                     const std::string& procRoot);
