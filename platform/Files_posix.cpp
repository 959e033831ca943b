#include <fcntl.h>
#include <unistd.h>

#include "Files.h"

namespace plat {
bool CreateNewFile(const std::string& path) {
  // O_EXCL with O_CREAT fails on a dangling symlink too: nothing under the name is followed.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}
}  // namespace plat
