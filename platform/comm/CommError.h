// The sentences of ECommError, one place for every OS and port type. Internal to platform/.
#pragma once

#include <string>
#include <vector>

#include "comm/Comm.h"

// device: the device path as opened; the OS file shows it the way the user picked it.
ECommError MakeCommError(ECommError::Kind kind, int osError, const std::string& device);

// A local port another program holds, its holders named where the system shows them (procRoot:
// see comm/PortHolder.h), else ModemManager's habit when it runs, else the plain sentence.
ECommError BusyError(int osError, const std::string& device, const std::string& procRoot);

// Network ports (CommInt_rfc2217.cpp): what went wrong, and the sentence for it. name is the port
// as given ("rfc2217://box:4001"); osText the system's or the resolver's words ("" when none);
// detail the host (NoSuchHost, Refused), the server's own words (ServerBusy, ServerClosed) or the
// rate (BaudRefused).
enum class TNetFailure {
  BadName,        // not rfc2217://HOST:PORT
  NoSuchHost,     // the host name does not resolve
  Refused,        // nothing listens on that TCP port
  NoAnswer,       // the connect timed out, or the host is unreachable
  ServerBusy,     // the server has another client on the port and closed this connection
  ServerClosed,   // the server closed the connection before the port was set up
  NoPortControl,  // the server refuses the COM port option
  NoSetup,        // the server did not confirm the port settings in time
  BaudRefused,    // the server set another rate than asked
  Lost,           // the connection broke while the port was open
};
ECommError MakeNetError(TNetFailure failure, const std::string& name, int osError,
                        const std::string& osText, const std::string& detail = {});

// Per OS (CommError_posix.cpp, CommError_win32.cpp).
std::string CommShownName(const std::string& device);  // "COM3" for "\\.\COM3"
std::string CommOsText(int osError);                   // the system's words, "" for 0
// What to do when the user may not open a port: from its node's owner, group and mode where the
// system shows them (POSIX), else the plain advice.
std::string CommPermissionAdvice(const std::string& device);
// A name close to a port name that does not exist, among the ports present beside it (POSIX: a
// Windows name, a typo); "" when none is close.
std::string CommNearestPort(const std::string& device);
std::string CommGuide();  // the installed guide of this program's package (CommGuideOf), or ""

// The guide an installed program's package puts beside it: PREFIX/bin/NAME has
// PREFIX/share/doc/NAME/README.md. "" when there is none (a program run from its build folder).
std::string CommGuideOf(const std::string& program);

// The sentence parts, apart from the system for the tests.
struct TNodeAccess {
  std::string owner, group;  // names, or the numbers when the system has no name for them
  unsigned mode = 0;         // st_mode
};
// After "Permission denied on NAME: ", for a node known by stat; guide as CommGuide gives it.
std::string PermissionAdviceOf(const TNodeAccess& node, const std::string& guide);
// typed: the name given, without its folder; present: the names of the serial ports present in
// that folder. What follows "No serial port NAME: ", "" when nothing is close.
std::string NearestPortOf(const std::string& typed, const std::vector<std::string>& present);
