// The port error's words on Windows.
#include <windows.h>

#include <string>

#include "comm/CommError.h"

namespace {
const char kDevicePrefix[] = "\\\\.\\";
}  // namespace

// Windows answers access denied for a held port, so the serial port never raises this kind.
std::string CommPermissionAdvice(const std::string&) {
  return "ask for the right to use the port, or log in as a user who has it.";
}

// COM names are what the list shows; nothing to guess from.
std::string CommNearestPort(const std::string&) { return {}; }

// "COM3" rather than "\\.\COM3": the name the user picked from the list.
std::string CommShownName(const std::string& device) {
  const std::string prefix = kDevicePrefix;
  return device.compare(0, prefix.size(), prefix) == 0 ? device.substr(prefix.size()) : device;
}

// The system's own text for an error code, without the trailing full stop and line break.
std::string CommOsText(int osError) {
  const DWORD err = static_cast<DWORD>(osError);
  char* text = nullptr;
  DWORD n = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, err, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<char*>(&text), 0,
      nullptr);
  std::string message = n && text ? std::string(text, n) : std::string();
  if (text) ::LocalFree(text);
  while (!message.empty() && (message.back() == '\r' || message.back() == '\n' ||
                              message.back() == ' ' || message.back() == '.'))
    message.pop_back();
  return message.empty() ? "error " + std::to_string(err) : message;
}

// The zip and the installer put README.txt beside the programs; it has no udev rule to tell of.
std::string CommGuide() { return {}; }
