// Which serial ports are there. Entries are names as the user sees them ("ttyACM0" on Linux,
// "COM3" on Windows), never with the device-path prefix; DevicePath() adds it where a port is
// opened.
#pragma once

#include <string>
#include <vector>

struct PortFamily {
  std::string prefix;  // "ttyACM"
  int first;           // first number probed
  int last;            // last number probed, inclusive
};

// Probes folder + prefix + n for each family in order, n ascending. A port is present when
// its open succeeds or fails because it is held or not permitted (access denied / busy).
std::vector<std::string> ProbePorts(const std::string& folder,
                                    const std::vector<PortFamily>& families);

// The ports of this machine: on Linux the system's list of serial ports as qxflash list takes it
// (sysfs, nothing opened), ttyACM first, then ttyUSB, ttyS and the others, each by number; on
// Windows the probe of the COM names in their order. Then any extra ports named in the
// environment variable QXUPDATE_EXTRA_PORTS that are present (Linux: a character device, not
// opened) and not listed yet (Linux: ':'-separated absolute paths; Windows: ';'-separated names
// or device paths); used to list the simulated device. Network ports ("rfc2217://HOST:PORT")
// named there are listed as given, without a probe.
std::vector<std::string> ListComPorts();

// The entries of a port list as the variable holds it; an "rfc2217://HOST:PORT" entry keeps its
// colons even when ':' is the separator ("[::1]" for an IPv6 host).
std::vector<std::string> SplitPortList(const std::string& value, char separator);

// Device path of an entry: "/dev/" + entry on Linux ("\\.\" + entry on Windows).
// An entry that already is an absolute path, and a network port, is used as it stands.
std::string DevicePath(const std::string& entry);
