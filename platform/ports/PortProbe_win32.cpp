// Win32 port probe: try to open each candidate COM device and close it at once.
#include <windows.h>

#include "ports/PortProbe.h"
#include "ports/PortProbeOs.h"

namespace {
const char kDevicePrefix[] = "\\\\.\\";
constexpr int kLastComNt = 256;
constexpr int kLastCom9x = 9;  // the older family lists COM1 to COM9 only

bool NtFamily() {
  OSVERSIONINFOA info{};
  info.dwOSVersionInfoSize = sizeof info;
  // Any answer but the 9x family counts as NT: every Windows that runs this program is.
  return !::GetVersionExA(&info) || info.dwPlatformId == VER_PLATFORM_WIN32_NT;
}
}  // namespace

bool PortPresent(const std::string& path) {
  HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    ::CloseHandle(h);
    return true;
  }
  // Held by another program: still a port the user should see.
  return ::GetLastError() == ERROR_ACCESS_DENIED;
}

std::vector<std::string> ProbeThisMachine() {
  return ProbePorts(kDevicePrefix, {{"COM", 1, NtFamily() ? kLastComNt : kLastCom9x}});
}

char ExtraPortsSeparator() { return ';'; }  // ':' is part of Windows paths

bool ExtraPortAccepted(const std::string& entry) { return !entry.empty(); }

std::string OsDevicePath(const std::string& entry) {
  if (entry.compare(0, 2, "\\\\") == 0) return entry;
  return kDevicePrefix + entry;
}

bool ExtraPortPresent(const std::string& entry) { return PortPresent(OsDevicePath(entry)); }
