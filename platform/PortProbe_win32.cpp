// Win32 port probe: try to open each candidate COM device and close it at once.
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "PortProbe.h"

namespace {
const char kDevicePrefix[] = "\\\\.\\";
const char kExtraPortsVar[] = "QXUPDATE_EXTRA_PORTS";
constexpr char kExtraPortsSeparator = ';';  // ':' is part of Windows paths
constexpr int kLastComNt = 256;
constexpr int kLastCom9x = 9;  // the older family lists COM1 to COM9 only

bool NtFamily() {
  OSVERSIONINFOA info{};
  info.dwOSVersionInfoSize = sizeof info;
  // Any answer but the 9x family counts as NT: every Windows that runs this program is.
  return !::GetVersionExA(&info) || info.dwPlatformId == VER_PLATFORM_WIN32_NT;
}

bool Present(const std::string& path) {
  HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    ::CloseHandle(h);
    return true;
  }
  // Held by another program: still a port the user should see.
  return ::GetLastError() == ERROR_ACCESS_DENIED;
}
}  // namespace

std::vector<std::string> ProbePorts(const std::string& folder,
                                    const std::vector<PortFamily>& families) {
  std::vector<std::string> ports;
  for (const PortFamily& f : families)
    for (int n = f.first; n <= f.last; ++n) {
      std::string entry = f.prefix + std::to_string(n);
      if (Present(folder + entry)) ports.push_back(entry);
    }
  return ports;
}

std::vector<std::string> ListComPorts() {
  std::vector<std::string> ports =
      ProbePorts(kDevicePrefix, {{"COM", 1, NtFamily() ? kLastComNt : kLastCom9x}});
  if (const char* extra = std::getenv(kExtraPortsVar)) {
    std::stringstream list(extra);
    std::string entry;
    while (std::getline(list, entry, kExtraPortsSeparator))
      if (!entry.empty() && std::find(ports.begin(), ports.end(), entry) == ports.end() &&
          Present(DevicePath(entry)))
        ports.push_back(entry);
  }
  return ports;
}

std::string DevicePath(const std::string& entry) {
  if (entry.compare(0, 2, "\\\\") == 0) return entry;
  return kDevicePrefix + entry;
}
