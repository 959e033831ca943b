// Where the ports are looked at: the folder of the port names and the tree of the USB identities
// (Linux: /dev and /sys). The system's, unless a test gives trees of its own (qxflash's --dev-root
// and --sys-root, the window's QXUPDATE_TEST_DEV_ROOT and QXUPDATE_TEST_SYS_ROOT): the front end
// sets them once at its start, and every look at the ports in the process takes them.
#pragma once

#include <string>

namespace plat {
struct TPortRoots {
  std::string dev;  // empty: the system's
  std::string sys;  // empty: the system's
};

void SetPortRoots(TPortRoots roots);  // any thread; the looks that follow take them
TPortRoots PortRoots();

// The folder of the port names: the one set, else "/dev".
std::string PortNamesFolder();
// The tree of the USB identities: the one set, else "/sys".
std::string UsbIdentityTree();
}  // namespace plat
