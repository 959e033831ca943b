// Win32: the COM names from QueryDosDevice (no port is opened); which of them belong to USB
// devices, and their identity, from SetupAPI's "Ports" class.
#include <windows.h>
// windows.h first: setupapi.h needs its types.
#include <setupapi.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <vector>

#include "ports/PortWatch.h"
#include "system/Utf16.h"

namespace {
// The "Ports (COM & LPT)" device class (devguid.h's GUID_DEVCLASS_PORTS).
const GUID kPortsClass = {
    0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
// Ceiling for the buffer that PresentPorts doubles from 64 KiB: 128, 256, 512 KiB, then 1 MiB,
// after which it stops growing.
constexpr DWORD kMaxNamesBytes = 1 << 20;  // the DOS device list grows with the devices
// The product string the USB device gave when it was enumerated (devpkey.h's
// DEVPKEY_Device_BusReportedDeviceDesc, Windows 7 and later).
const DEVPROPKEY kBusReportedDesc = {
    {0x540b947e, 0x8b40, 0x45bc, {0xa8, 0xa2, 0x6a, 0x0b, 0x89, 0x4c, 0xbd, 0xa2}}, 4};

// Accepts COM in either case followed by digits to the end: "COM3" and "com12" pass, "COM3A" does
// not. The size test is what rejects a bare "COM", since all_of over no characters is true.
bool ComName(const std::string& name) {
  if (name.size() < 4 || _strnicmp(name.c_str(), "COM", 3) != 0) return false;
  return std::all_of(name.begin() + 3, name.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

// One present device of the Ports class as PortDevices read it; a property the system did not give
// stays empty.
struct TPortDevice {
  std::string port;      // "COM3"
  std::string instance;  // "USB\VID_1D50&PID_6018\0001"
  std::string location;
  std::string manufacturer;
  std::string productName;
};

// The size passed in is one byte short of the zeroed buffer, because a registry string may be
// stored without its terminator; the last byte then still ends it. A missing value, another type
// or more than 255 bytes gives an empty string.
std::string RegistryString(HKEY key, const char* value) {
  char text[256] = {};
  DWORD type = 0, size = sizeof text - 1;
  if (::RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<BYTE*>(text), &size) !=
          ERROR_SUCCESS ||
      type != REG_SZ)
    return {};
  return text;
}

// Reads the wide form and converts it, so a maker's name outside the ANSI code page survives. As
// in RegistryString, the last character of the zeroed buffer is held back as terminator.
std::string WideProperty(HDEVINFO set, SP_DEVINFO_DATA& info, DWORD property) {
  wchar_t text[256] = {};
  DWORD type = 0;
  if (!::SetupDiGetDeviceRegistryPropertyW(set, &info, property, &type,
                                           reinterpret_cast<BYTE*>(text),
                                           sizeof text - sizeof(wchar_t), nullptr) ||
      type != REG_SZ)
    return {};
  return plat::FromUtf16(text);
}

std::string BusReportedDesc(HDEVINFO set, SP_DEVINFO_DATA& info) {
  wchar_t text[256] = {};
  DEVPROPTYPE type = 0;
  if (!::SetupDiGetDevicePropertyW(set, &info, &kBusReportedDesc, &type,
                                   reinterpret_cast<BYTE*>(text), sizeof text - sizeof(wchar_t),
                                   nullptr, 0) ||
      type != DEVPROP_TYPE_STRING)
    return {};
  return plat::FromUtf16(text);
}

// Reads the system anew on each call, so a caller that looks up several names should keep the
// result. The list can also hold LPT ports, which drop out when callers compare with a COM name.
std::vector<TPortDevice> PortDevices() {
  std::vector<TPortDevice> devices;
  HDEVINFO set = ::SetupDiGetClassDevsA(&kPortsClass, nullptr, nullptr, DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) return devices;
  SP_DEVINFO_DATA info{};
  info.cbSize = sizeof info;
  for (DWORD i = 0; ::SetupDiEnumDeviceInfo(set, i, &info); ++i) {
    TPortDevice d;
    HKEY key = ::SetupDiOpenDevRegKey(set, &info, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    // This call reports failure as INVALID_HANDLE_VALUE, not as null.
    if (key != INVALID_HANDLE_VALUE) {
      d.port = RegistryString(key, "PortName");
      ::RegCloseKey(key);
    }
    char text[512] = {};
    if (::SetupDiGetDeviceInstanceIdA(set, &info, text, sizeof text, nullptr)) d.instance = text;
    DWORD type = 0;
    char where[256] = {};
    if (::SetupDiGetDeviceRegistryPropertyA(set, &info, SPDRP_LOCATION_INFORMATION, &type,
                                            reinterpret_cast<BYTE*>(where), sizeof where - 1,
                                            nullptr) &&
        type == REG_SZ)
      d.location = where;
    d.manufacturer = WideProperty(set, info, SPDRP_MFG);
    d.productName = BusReportedDesc(set, info);
    // Callers find a device by its port name alone, so one without a name is of no use to them.
    if (!d.port.empty()) devices.push_back(d);
  }
  ::SetupDiDestroyDeviceInfoList(set);
  return devices;
}

// USB serial ports: the USB enumerator's own, and FTDI's bus driver below a USB device.
bool UsbInstance(const std::string& instance) {
  // The backslash belongs to the prefix: without it "USBSTOR\..." would count as a USB port too.
  return _strnicmp(instance.c_str(), "USB\\", 4) == 0 ||
         _strnicmp(instance.c_str(), "FTDIBUS\\", 8) == 0;
}

// Takes the four characters after tag, which must be given in upper case because the search runs
// on an upper-cased copy. The offsets fit the original since each character maps to one character.
// In "USB\VID_1D50&PID_6018\0001" the tag "VID_" is at 4, so the value starts at 8: "1D50",
// returned as "1d50", the case TUsbIdentity documents. No tag gives an empty string, and an empty
// vendor makes the identity unknown.
std::string Field(const std::string& instance, const char* tag) {
  std::string upper = instance;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const size_t at = upper.find(tag);
  if (at == std::string::npos) return {};
  std::string value = instance.substr(at + std::char_traits<char>::length(tag), 4);
  for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return value;
}
}  // namespace

std::vector<TPresentPort> PresentPorts(const std::string&) {
  std::vector<TPresentPort> ports;
  std::vector<char> names(64 * 1024);
  DWORD n = 0;
  // Only a too small buffer is worth another try; after any other error n stays 0 and the list
  // comes back empty.
  while ((n = ::QueryDosDeviceA(nullptr, names.data(), static_cast<DWORD>(names.size()))) == 0 &&
         ::GetLastError() == ERROR_INSUFFICIENT_BUFFER && names.size() < kMaxNamesBytes)
    names.resize(names.size() * 2);
  std::vector<TPortDevice> devices;
  bool devicesRead = false;
  // The names stand back to back, each ended by a zero, with an empty one closing the list. For
  // "COM3\0COM10\0\0" at goes 0, 5, 11 and stops there.
  for (DWORD at = 0; at < n && names[at];) {
    const std::string name(&names[at]);
    at += static_cast<DWORD>(name.size()) + 1;
    if (!ComName(name)) continue;
    // The SetupAPI enumeration waits for the first COM name, so a machine without one skips it,
    // and the other names share its result.
    if (!devicesRead) {
      devices = PortDevices();
      devicesRead = true;
    }
    bool usb = false;
    for (const TPortDevice& d : devices)
      if (_stricmp(d.port.c_str(), name.c_str()) == 0) usb = UsbInstance(d.instance);
    char target[512] = {};
    const bool known = ::QueryDosDeviceA(name.c_str(), target, sizeof target) != 0;
    // Without a target the name stands in for the device, so the field is not left empty and ports
    // with unknown targets do not look like aliases of each other.
    ports.push_back({name, usb, known ? std::string(target) : name});
  }
  // COM2 before COM10, as the port list shows them.
  const auto number = [](const std::string& n) {
    return n.size() > 3 ? std::strtoul(n.c_str() + 3, nullptr, 10) : 0ul;
  };
  std::sort(ports.begin(), ports.end(), [&](const TPresentPort& a, const TPresentPort& b) {
    // Equal numbers, as in "COM3" and "COM03", fall back to the name, which keeps the order well
    // defined for std::sort.
    return number(a.name) != number(b.name) ? number(a.name) < number(b.name) : a.name < b.name;
  });
  return ports;
}

// A port that exists but is not on USB is passed over like an unknown name, and both end in the
// empty identity.
TUsbIdentity UsbIdentityOf(const std::string& name, const std::string&) {
  for (const TPortDevice& d : PortDevices()) {
    if (_stricmp(d.port.c_str(), name.c_str()) != 0 || !UsbInstance(d.instance)) continue;
    TUsbIdentity id;
    id.vendor = Field(d.instance, "VID_");
    id.product = Field(d.instance, "PID_");
    // "USB\VID_xxxx&PID_yyyy\SERIAL": a last part with '&' is made up by Windows (no serial).
    const size_t last = d.instance.rfind('\\');
    // "USB\VID_1D50&PID_6018\0001" gives the serial "0001". An FTDIBUS instance is built
    // differently and keeps an empty serial, so SameDevice can recognise such a device by its
    // place but cannot follow it elsewhere.
    if (_strnicmp(d.instance.c_str(), "USB\\", 4) == 0 && last != std::string::npos &&
        d.instance.find('&', last) == std::string::npos)
      id.serial = d.instance.substr(last + 1);
    id.location = d.location;
    id.manufacturer = d.manufacturer;
    id.productName = d.productName;
    return id;
  }
  return {};
}

// A COM number is tied to its device instance: the name's identity is the one.
TUsbIdentity UsbIdentityOfNode(const std::string&, const std::string&) { return {}; }
