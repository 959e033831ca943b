// The analyzer's USB identity as data: the file the package installs (packaging/analyzer-usb-ids
// documents the format), read here; the package's udev rule is made from the same reading.
#pragma once

#include <string>
#include <vector>

#include "ports/PortWatch.h"

// Where the package puts the file.
inline constexpr char kAnalyzerIdsPath[] = "/etc/qxflash/analyzer-usb-ids";

struct TAnalyzerUsbId {
  std::string vendor;   // 4 hex digits, lower case as sysfs gives them: "1209"
  std::string product;  // "0001"
};

struct TAnalyzerIds {
  std::vector<std::string> products;  // USB product strings, exact
  std::vector<TAnalyzerUsbId> usb;
};

struct TAnalyzerIdsRead {
  TAnalyzerIds ids;
  std::string error;  // empty when read; else "line 4: ..." (the first fault, nothing taken)
};

// The file's text. A fault refuses the whole file: a half-read identity would match other ports.
TAnalyzerIdsRead ParseAnalyzerIds(const std::string& text);

// path's text parsed; a file that cannot be read, or of more than 64 KiB, is an error naming it.
TAnalyzerIdsRead ReadAnalyzerIds(const std::string& path);

// Whether a port's USB identity is the analyzer's by ids.
bool IsAnalyzer(const TAnalyzerIds& ids, const TUsbIdentity& usb);
