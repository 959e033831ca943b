#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "files/MadeFile.h"

namespace plat {
struct TMadeFile::TOs {
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
};

TMadeFile::TMadeFile(std::string path, std::unique_ptr<TOs> os)
    : path_(std::move(path)), os_(std::move(os)) {}

TMadeFile::~TMadeFile() { Remove(); }

namespace {
std::unique_ptr<TMadeFile::TOs> Held(int fd, int& osError) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    osError = errno;
    ::close(fd);
    return nullptr;
  }
  auto os = std::make_unique<TMadeFile::TOs>();
  os->fd = fd;
  os->dev = st.st_dev;
  os->ino = st.st_ino;
  return os;
}

std::FILE* Stream(int fd, const char* mode, int& osError) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    osError = errno;
    return nullptr;
  }
  std::FILE* f = ::fdopen(copy, mode);
  if (!f || std::fseek(f, 0, SEEK_SET) != 0) {
    osError = errno;
    if (f)
      std::fclose(f);
    else
      ::close(copy);
    return nullptr;
  }
  return f;
}
}  // namespace

std::unique_ptr<TMadeFile> TMadeFile::CreateAt(const std::string& path, int& osError) {
  // O_EXCL: a link under the name, even a dangling one, fails the create and is not followed.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd < 0) {
    osError = errno;
    return nullptr;
  }
  std::unique_ptr<TOs> os = Held(fd, osError);
  if (!os) {
    ::unlink(path.c_str());  // made this instant, by this exclusive create
    return nullptr;
  }
  return std::unique_ptr<TMadeFile>(new TMadeFile(path, std::move(os)));
}

std::unique_ptr<TMadeFile> TMadeFile::CreateIn(const std::string& folder, const std::string& prefix,
                                               const std::string& suffix, int& osError) {
  // mkostemps draws the characters and creates exclusively (mode 0600), drawing again while a
  // name is taken.
  std::string name = folder + prefix + "XXXXXX" + suffix;
  const int fd = ::mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) {
    osError = errno;
    return nullptr;
  }
  std::unique_ptr<TOs> os = Held(fd, osError);
  if (!os) {
    ::unlink(name.c_str());
    return nullptr;
  }
  return std::unique_ptr<TMadeFile>(new TMadeFile(name, std::move(os)));
}

std::FILE* TMadeFile::Writer(int& osError) {
  return os_ ? Stream(os_->fd, "r+b", osError) : (osError = EBADF, nullptr);
}

std::FILE* TMadeFile::Reader(int& osError) {
  return os_ ? Stream(os_->fd, "rb", osError) : (osError = EBADF, nullptr);
}

void TMadeFile::Remove() {
  if (!os_) return;
  // Unlinked by name only while the name is this very file: someone who replaced it keeps
  // theirs. The instant between the look and the unlink decides nothing read.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == os_->dev && st.st_ino == os_->ino)
    ::unlink(path_.c_str());
  ::close(os_->fd);
  os_.reset();
}
}  // namespace plat
