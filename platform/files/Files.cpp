// The sentences of the file calls, one place for every OS.
#include "files/FilesOs.h"

namespace plat::files {
// Leaves file at nullptr and osError at 0, which tells the caller that the tool refused, not the
// system.
TOpened Refused(const std::string& reason) {
  TOpened r;
  r.reason = reason;
  return r;
}

std::string FolderReason(const std::string& path) {
  return path + " is a folder: give the path of a file in it";
}

std::string NotPlainReason(const std::string& path, const std::string& kind) {
  return path + " is " + kind + ", not a regular file: give the path of a plain file";
}

// FaultOf sorts the number into a fault, and the fault picks the advice. It needs the mode too: on
// POSIX, ENOENT means Missing for Read but FolderMissing for the two modes that create.
TOpened FailedOpen(const std::string& path, TOpenMode mode, int osError) {
  TOpened r;
  r.osError = osError;
  const std::string what = path + (mode == TOpenMode::Read      ? " cannot be opened for reading"
                                   : mode == TOpenMode::Replace ? " cannot be opened for writing"
                                                                : " cannot be created");
  // Ends in a colon and a space so that a case only appends its advice, as in "x.log cannot be
  // created (Permission denied): check its permissions and those of its folder". Cases whose own
  // sentence already states the cause do not use it.
  const std::string why = what + " (" + FileErrorText(osError) + "): ";
  switch (FaultOf(osError, mode)) {
    case TFault::Missing:
      r.reason = mode == TOpenMode::Read ? path + " does not exist: check the name"
                                         : why + "check the name";
      break;
    case TFault::FolderMissing:
      r.reason = why + "check that its folder exists";
      break;
    case TFault::Exists:
      r.reason = path + " already exists: give a name that is not in use";
      break;
    case TFault::IsFolder:
      // The same sentence as for a folder noticed without a failed open, so the user reads one
      // wording either way.
      r.reason = FolderReason(path);
      break;
    case TFault::Denied:
      r.reason = why + "check its permissions and those of its folder";
      break;
    case TFault::DeniedOrReadOnly:
      r.reason = why + "check its permissions and that it is not read-only";
      break;
    case TFault::HeldOpen:
      r.reason = why + "close the program that holds it open";
      break;
    case TFault::ReadOnlyDisk:
      r.reason = why + "give a path on a writable disk";
      break;
    case TFault::BadName:
      r.reason = why + "check the folders and links in the name";
      break;
    case TFault::Other:
      r.reason = why + "check the name and the disk";
      break;
  }
  return r;
}
}  // namespace plat::files
