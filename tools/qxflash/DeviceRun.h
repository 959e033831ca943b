// What the commands that update or verify devices share: the image held in memory with its
// hash, one device's update on a session of its own, and the record of each device run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DeviceVersions.h"
#include "Options.h"
#include "Result.h"
#include "Session.h"
#include "Terminal.h"
#include "ports/PortWatch.h"

class TTrace;

// Checks, reads and hashes o.file, and compares with --expect-sha256; false with the reason said.
bool HoldImage(const TOptions& o, TImage& image, Terminal& term);

struct TDeviceRun {
  std::string port;
  TUsbIdentity usb;  // the device's identity as taken at the start of its run (none: not USB)
  TResult result;
  int status = 0;
  double seconds = 0;
  int retried = -1;  // failed tries of its blocks, all jobs of the run told; -1: not counted
  std::vector<std::string> warnings;  // what did not go as usual without changing the result
  bool beforeBoot = false;            // it failed before its bootloader answered
  TDeviceVersions versions;           // what the device said of itself in the handshake
  TRunFigures figures;                // seconds per phase, bytes, the read-back's hash
  // The run ended with the run request (true) or left the device in its bootloader (false);
  // empty when it never reached the bootloader.
  std::optional<bool> leftRunning;
};

// "application: CAN-ANALYZER VER 2.10; bootloader: BOOT VER 1.07", with "none (...)" where the
// device did not say.
std::string VersionsText(const TDeviceVersions& v);

// When the trace could not be written whole: the one line said on stderr (also kept in
// warnings). Nothing without a trace or when it is whole.
void TellTraceFault(TTrace* trace, Terminal& term, std::vector<std::string>* warnings = nullptr);

// The whole update of one device on a session of its own, with its trace already open. entry is
// what the session opens; the run names the port as run.port = entry.
// followed: told the entry the device came back as when it came back under another name.
TDeviceRun UpdateOne(const TOptions& o, const TImage& image, const std::string& entry,
                     TTrace* trace, Terminal& term,
                     const std::function<void(const std::string&)>& followed = {});

// The run of a device whose update got no thread of its own (the user's limit reached by other
// programs after the count): failed before the device was touched, the reason said on term.
TDeviceRun NoThreadRun(const std::string& port, const std::string& why, Terminal& term);

// Names of one device given as several --port (a /dev/serial/by-id link beside its port, the same
// node twice) would be one device under two sessions: false with the one line said.
bool PortsDistinct(const std::vector<std::string>& ports, Terminal& term);

// One line for a failure; a port that is not there points at the list.
std::string Say(const TResult& r);
std::string Seconds(double s);  // "12.3"
// True when both names lead to one file, also a file not made yet (links followed).
bool SameName(const std::string& a, const std::string& b);
