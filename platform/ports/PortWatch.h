// Which serial ports exist, by name, without opening any (an open would disturb a port that a
// session owns, and a probe's open resets some USB serial bridges), and the USB identity the
// system gives a port. For a station that updates devices as they are plugged in.
#pragma once

#include <string>
#include <vector>

struct TPresentPort {
  std::string name;  // "ttyACM0", "COM3"
  bool usb = false;  // a USB serial port (ttyACM, ttyUSB; on Windows a COM port of a USB device)
  // What the name leads to: two names of one device (a link, an alias) have the same. Linux: the
  // device number; Windows: the DOS device's target (\Device\Serial0).
  std::string device;
};

// The serial ports there now. Linux: the character devices under devRoot (when empty: the folder
// of the port names, PortRoots.h), links followed; Windows: the COM names the system knows
// (devRoot unused).
std::vector<TPresentPort> PresentPorts(const std::string& devRoot = {});

struct TUsbIdentity {
  std::string vendor;    // "1d50", 4 hex digits
  std::string product;   // "6018"
  std::string serial;    // empty when the device gives none
  std::string location;  // Linux: the USB path ("1-1.2"); Windows: the location information
  // The device's own words, empty when it gives none. Linux: its manufacturer and product
  // strings; Windows: the maker Windows names and the product string the device reported.
  std::string manufacturer;  // "QX Electronics"
  std::string productName;   // "QX40528 CAN Analyzer USB"
  bool Known() const { return !vendor.empty(); }
};

// The USB identity of a port by its name; empty when the system gives none (not a USB port).
// Linux: from sysfs under sysRoot (when empty: the tree of the USB identities, PortRoots.h);
// Windows: from SetupAPI.
TUsbIdentity UsbIdentityOf(const std::string& name, const std::string& sysRoot = {});
// The USB identity of the character device the system numbers node ("MAJ:MIN", as
// TComm::OpenedNode gives it): what an open descriptor is, whatever name led to it. Linux:
// /sys/dev/char/MAJ:MIN under sysRoot; empty elsewhere and where none is given.
TUsbIdentity UsbIdentityOfNode(const std::string& node, const std::string& sysRoot = {});

// Whether entry names its port in the folder of the port names (PortRoots.h): a bare name and a
// Windows device path do; a link elsewhere (/dev/serial/by-id/...) does not.
bool InPortFolder(const std::string& entry);
// entry with its port's name replaced. An entry outside the folder of the port names (a by-id
// link) goes on under the port's own name there.
std::string RenamedEntry(const std::string& entry, const std::string& name);

// A shell pattern of a name: '*' any run of characters, '?' one; case-sensitive on Linux,
// not on Windows (COM3 and com3 are one port there).
bool NameMatches(const std::string& pattern, const std::string& name);
