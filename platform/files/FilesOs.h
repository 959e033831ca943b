// What the two systems' file calls share: the sentences that refuse a name. Each OS file sorts
// its own error numbers into the faults below; the sentence for each is written once
// (Files.cpp). Internal to platform/files.
#pragma once

#include <string>

#include "files/Files.h"

namespace plat::files {
enum class TFault {
  Missing,           // the name is not there
  FolderMissing,     // a folder on the way to it is not there
  Exists,            // something is already under the name
  IsFolder,          // the name is a folder
  Denied,            // the permissions of the file or of its folder
  DeniedOrReadOnly,  // the same, or the file's read-only attribute (Windows tells no difference)
  HeldOpen,          // another program holds the file open (Windows' sharing and locks)
  ReadOnlyDisk,      // the disk is mounted read-only
  BadName,           // a folder in the name is a file, a loop of links, a name too long
  Other,
};

// Per OS: the fault an open in mode failed with.
TFault FaultOf(int osError, TOpenMode mode);

// The refusal of an open that failed with osError: the system's words and what to do.
TOpened FailedOpen(const std::string& path, TOpenMode mode, int osError);
// A refusal of ours, before or after the open (osError 0).
TOpened Refused(const std::string& reason);
std::string FolderReason(const std::string& path);
// kind: what is there instead of a plain file ("a pipe", "a device").
std::string NotPlainReason(const std::string& path, const std::string& kind);
}  // namespace plat::files
