#include <cstdlib>

#include "files/TempFolder.h"

namespace plat {
std::string TempFolder() {
  // TMPDIR as POSIX names it; /tmp otherwise.
  const char* dir = std::getenv("TMPDIR");
  std::string folder = dir && *dir ? dir : "/tmp";
  if (folder.back() != '/') folder += '/';
  return folder;
}
}  // namespace plat
