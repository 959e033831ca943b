// A USB identity in a test's own sysfs tree, laid out as Linux lays out a CDC ACM port:
// class/tty/NAME/device is the USB interface, the device with its ids one folder up.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace qxtest {

inline void FakeUsbPort(const std::filesystem::path& sys, const std::string& name,
                        const std::string& serial, const std::string& where) {
  namespace fs = std::filesystem;
  const fs::path usb = sys / "devices" / "pci0000:00" / "usb1" / where;
  fs::create_directories(usb / (where + ":1.0"));
  std::ofstream(usb / "idVendor") << "1d50\n";
  std::ofstream(usb / "idProduct") << "6018\n";
  std::ofstream(usb / "serial") << serial << "\n";
  const fs::path cls = sys / "class" / "tty" / name;
  fs::remove_all(cls);
  fs::create_directories(cls);
  fs::create_symlink(usb / (where + ":1.0"), cls / "device");
}

}  // namespace qxtest
