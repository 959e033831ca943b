#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "files/FilesOs.h"

namespace plat {
namespace files {
TFault FaultOf(int osError, TOpenMode mode) {
  switch (osError) {
    case ENOENT:  // on a create, a folder on the way is missing
      return mode == TOpenMode::Read ? TFault::Missing : TFault::FolderMissing;
    case EEXIST:
      return TFault::Exists;
    case EISDIR:
      return TFault::IsFolder;
    case EACCES:
    case EPERM:
      return TFault::Denied;
    case EROFS:
      return TFault::ReadOnlyDisk;
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG:
      return TFault::BadName;
    default:
      return TFault::Other;
  }
}
}  // namespace files

namespace {
// What a name that is not a plain file leads to, for the sentence that refuses it.
std::string KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a pipe (FIFO)";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a plain file";
}

// strerror_r comes in two kinds: the XSI one fills buf, the GNU one may hand back a static text.
[[maybe_unused]] std::string StrError(int result, const char* buf, int osError) {
  return result == 0 ? std::string(buf) : "error " + std::to_string(osError);
}
[[maybe_unused]] std::string StrError(const char* result, const char*, int osError) {
  return result ? std::string(result) : "error " + std::to_string(osError);
}

TOpened NotPlain(const std::string& path, mode_t mode) {
  return files::Refused(S_ISDIR(mode) ? files::FolderReason(path)
                                      : files::NotPlainReason(path, KindOf(mode)));
}

TOpened Failed(const std::string& path, TOpenMode mode, int err) {
  return files::FailedOpen(path, mode, err);
}
}  // namespace

bool RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool CreateNewFile(const std::string& path) {
  // O_EXCL with O_CREAT fails on a dangling symlink too: nothing under the name is followed.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

TOpened OpenFile(const std::string& path, TOpenMode mode) {
  // A look before the open spares a device the side effects of being opened (a serial port
  // drops and raises its lines); the fstat after the open is the check that counts.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    if (mode == TOpenMode::CreateNew) return Failed(path, mode, EEXIST);
    return NotPlain(path, st.st_mode);
  }

  // O_NONBLOCK: a FIFO or a terminal would otherwise hold the open until a peer or a carrier
  // came. Never O_TRUNC: a name that turns out not to be a plain file must be left as it was.
  int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  switch (mode) {
    case TOpenMode::Read:
      flags |= O_RDONLY;
      break;
    case TOpenMode::Replace:
      flags |= O_RDWR | O_CREAT;
      break;
    case TOpenMode::CreateNew:
      flags |= O_RDWR | O_CREAT | O_EXCL;
      break;
  }
  const int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) return Failed(path, mode, errno);

  auto fail = [&](TOpened r) {
    ::close(fd);
    return r;
  };
  if (::fstat(fd, &st) != 0) return fail(Failed(path, mode, errno));
  if (!S_ISREG(st.st_mode)) return fail(NotPlain(path, st.st_mode));
  if (mode == TOpenMode::Replace && ::ftruncate(fd, 0) != 0) return fail(Failed(path, mode, errno));
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return fail(Failed(path, mode, errno));

  std::FILE* f = ::fdopen(fd, mode == TOpenMode::Read ? "rb" : "w+b");
  if (!f) return fail(Failed(path, mode, errno));
  TOpened r;
  r.file = f;
  return r;
}

namespace {
// The plain file under the name (not a link), emptied: the name's folder takes no new file.
TOpened EmptyInPlace(const std::string& path, const struct stat& seen) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Failed(path, TOpenMode::Replace, errno);
  auto fail = [&](TOpened r) {
    ::close(fd);
    return r;
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(Failed(path, TOpenMode::Replace, errno));
  if (!S_ISREG(st.st_mode) || st.st_dev != seen.st_dev || st.st_ino != seen.st_ino)
    return fail(files::Refused(path + " changed while it was being opened: run again"));
  const int fl = ::fcntl(fd, F_GETFL);
  if (::ftruncate(fd, 0) != 0 || fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0)
    return fail(Failed(path, TOpenMode::Replace, errno));
  std::FILE* f = ::fdopen(fd, "wb");
  if (!f) return fail(Failed(path, TOpenMode::Replace, errno));
  TOpened r;
  r.file = f;
  return r;
}
}  // namespace

TOpened ReplaceWithNewFile(const std::string& path) {
  const std::string::size_type cut = path.rfind('/');
  const std::string folder = cut == std::string::npos ? "." : cut == 0 ? "/" : path.substr(0, cut);
  const std::string base = cut == std::string::npos ? path : path.substr(cut + 1);
  struct stat dir {};
  if (::stat(folder.c_str(), &dir) == 0 && (dir.st_mode & S_ISVTX) && dir.st_uid != ::geteuid())
    return files::Refused(path + " is in " + folder +
                          ", a folder shared with other users that is not yours (sticky): give a "
                          "path in a folder of your own");
  struct stat st {};
  const bool there = ::lstat(path.c_str(), &st) == 0;
  if (there && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return NotPlain(path, st.st_mode);

  std::string made =
      (cut == std::string::npos ? std::string() : path.substr(0, cut + 1)) + "." + base + ".XXXXXX";
  const int fd = ::mkostemp(made.data(), O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (there && S_ISREG(st.st_mode) && (err == EACCES || err == EPERM || err == EROFS))
      return EmptyInPlace(path, st);
    return Failed(path, TOpenMode::Replace, err);
  }
  auto fail = [&](int err) {
    ::unlink(made.c_str());
    ::close(fd);
    return Failed(path, TOpenMode::Replace, err);
  };
  // mkostemp makes it 0600: a trace is read by whoever helps with the case.
  if (::fchmod(fd, 0644) != 0) return fail(errno);
  if (::rename(made.c_str(), path.c_str()) != 0) return fail(errno);
  std::FILE* f = ::fdopen(fd, "wb");
  if (!f) {
    const int err = errno;
    ::close(fd);
    return Failed(path, TOpenMode::Replace, err);
  }
  TOpened r;
  r.file = f;
  return r;
}

TOpened OpenSource(const std::string& path) {
  constexpr int kLinkHops = 40;  // as the system's own limit on a chain of links
  std::string p = path;
  for (int hop = 0;; ++hop) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    if (hop == kLinkHops) return Failed(path, TOpenMode::Read, ELOOP);
    if (st.st_uid != ::geteuid())
      return files::Refused(path + (p == path ? "" : " leads to " + p + ", which") +
                            " is a link that belongs to another user: give the path of the file "
                            "itself");
    std::string to(static_cast<size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
    const ssize_t n = ::readlink(p.c_str(), to.data(), to.size());
    if (n <= 0 || static_cast<size_t>(n) >= to.size())
      return Failed(path, TOpenMode::Read, n < 0 ? errno : ENAMETOOLONG);
    to.resize(static_cast<size_t>(n));
    const std::string::size_type cut = p.rfind('/');
    p = to.front() == '/' || cut == std::string::npos ? to : p.substr(0, cut + 1) + to;
  }
  // The file itself, not a link put under its name since the look.
  const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Failed(path, TOpenMode::Read, errno);
  auto fail = [&](TOpened r) {
    ::close(fd);
    return r;
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(Failed(path, TOpenMode::Read, errno));
  if (!S_ISREG(st.st_mode)) return fail(NotPlain(path, st.st_mode));
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0)
    return fail(Failed(path, TOpenMode::Read, errno));
  std::FILE* f = ::fdopen(fd, "rb");
  if (!f) return fail(Failed(path, TOpenMode::Read, errno));
  TOpened r;
  r.file = f;
  return r;
}

bool RegularOrAbsent(const std::string& path, std::string& reason) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return true;
  reason = NotPlain(path, st.st_mode).reason;
  return false;
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::string FileErrorText(int osError) {
  char buf[256] = {};
  return StrError(::strerror_r(osError, buf, sizeof buf), buf, osError);
}
}  // namespace plat
