#include <sys/stat.h>

#include "ports/PortNode.h"

bool PortNodePresent(const std::string& devicePath) {
  struct stat st {};
  return ::stat(devicePath.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}
