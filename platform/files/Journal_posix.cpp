#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>

#include "files/Files.h"
#include "files/Journal.h"

namespace plat {
struct TJournal::TOs {
  int fd = -1;
};

// Defined here, like the destructor, because unique_ptr can delete a TOs only where the struct is
// complete.
TJournal::TJournal(std::unique_ptr<TOs> os) : os_(std::move(os)) {}
TJournal::~TJournal() {
  if (os_ && os_->fd >= 0) ::close(os_->fd);
}

namespace {
// The error number is a parameter so that a caller can hand over errno before another call changes
// it.
std::string Sentence(const std::string& path, const char* what, int err) {
  return path + " " + what + " (" + FileErrorText(err) +
         "): check the name, the folder and the disk";
}

bool ReadAt(int fd, std::string& into, size_t n, off_t at) {
  into.resize(n);
  const ssize_t got = ::pread(fd, into.data(), n, at);
  if (got >= 0 && got != static_cast<ssize_t>(n)) errno = ENODATA;  // shorter than it was
  return got == static_cast<ssize_t>(n);
}

// The whole file locked against every other writer that locks it (flock, as the README tells
// another program to do), so no one takes a line being written for a crash's remains, nor
// appends while a cut is made. Waited for a bounded time: a program that keeps it locked is named.
class TLocked {
 public:
  explicit TLocked(int fd) : fd_(fd) {}
  ~TLocked() {
    if (held_) ::flock(fd_, LOCK_UN);
  }
  TLocked(const TLocked&) = delete;
  TLocked& operator=(const TLocked&) = delete;
  bool Take(const std::string& path, std::string& reason) {
    int err = 0;
    const TLockTry r = TakeJournalLock(
        path,
        [&] {
          if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return TLockTry::Taken;
          err = errno;
          return err == EWOULDBLOCK || err == EINTR ? TLockTry::Busy : TLockTry::Failed;
        },
        reason);
    if (r == TLockTry::Failed)
      reason = Sentence(path, "cannot be locked against the other writers", err);
    held_ = r == TLockTry::Taken;
    return held_;
  }

 private:
  int fd_;
  bool held_ = false;
};

bool LookAndCut(int fd, const std::string& path, const TJournalKind* kind, bool& foreign,
                std::string& reason) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    reason = Sentence(path, "cannot be looked at", errno);
    return false;
  }
  // Between the look before the open and the open something else may have come under the name.
  if (!S_ISREG(st.st_mode)) {
    reason = path + " is not a plain file: give the path of a plain file";
    return false;
  }
  // The calls hold path by reference and must not outlive this function.
  const TJournalCalls calls{[fd](std::string& into, size_t n, uint64_t at) {
                              return ReadAt(fd, into, n, static_cast<off_t>(at));
                            },
                            [fd](uint64_t keep) {
                              // The shorter length is flushed before a new line can follow it.
                              return ::ftruncate(fd, static_cast<off_t>(keep)) == 0 &&
                                     ::fsync(fd) == 0;
                            },
                            [&path](const char* what) { return Sentence(path, what, errno); }};
  return CutToWholeLine(calls, path, kind, static_cast<uint64_t>(st.st_size), foreign, reason);
}
constexpr int kLinkHops = 40;  // as the system's own limit on a chain of links

// The file a record name stands for: the user's own links followed; a link that belongs to
// another user is refused, for it may lead into any file the user may write. The file itself is
// then opened without following a link, so nothing put under its name meanwhile is written.
bool OwnTarget(const std::string& path, std::string& target, std::string& reason) {
  std::string p = path;
  for (int hop = 0; hop < kLinkHops; ++hop) {
    struct stat st {};
    // A name that lstat cannot find ends the walk too: the open that follows creates the file or
    // reports the error.
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      target = p;
      return true;
    }
    if (st.st_uid != ::geteuid()) {
      reason = path + (p == path ? "" : " leads to " + p + ", which") +
               " is a link that belongs to another user: give the path of the record file itself";
      return false;
    }
    // One byte more than the link's stated length: a result that fills the buffer shows that the
    // link grew meanwhile and may be truncated. Where the size is given as 0, 257 bytes are tried.
    std::string to(static_cast<size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
    const ssize_t n = ::readlink(p.c_str(), to.data(), to.size());
    if (n < 0 || static_cast<size_t>(n) >= to.size()) {
      reason = Sentence(path, "cannot be followed", n < 0 ? errno : ENAMETOOLONG);
      return false;
    }
    to.resize(static_cast<size_t>(n));
    const std::string::size_type cut = p.rfind('/');
    // A relative link counts from the folder of the link, not from the working directory: "logs/a"
    // holding "b" leads to "logs/b".
    p = to.front() == '/' || cut == std::string::npos ? to : p.substr(0, cut + 1) + to;
  }
  reason = Sentence(path, "cannot be followed", ELOOP);
  return false;
}
}  // namespace

TJournal* TJournal::OpenOs(const std::string& path, const TJournalKind* kind, bool& foreign,
                           std::string& reason) {
  std::string file;
  if (!OwnTarget(path, file, reason)) return nullptr;
  constexpr int kFlags = O_RDWR | O_APPEND | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
  bool created = true;
  int fd = -1;
  // A file removed between the two opens is made anew; a few rounds bound a name that keeps
  // coming and going.
  for (int round = 0; round < 3 && fd < 0; ++round) {
    created = true;
    fd = ::open(file.c_str(), kFlags | O_CREAT | O_EXCL, 0644);
    if (fd >= 0 || errno != EEXIST) break;
    created = false;
    fd = ::open(file.c_str(), kFlags);
    if (fd >= 0 || errno != ENOENT) break;
  }
  if (fd < 0) {
    reason = Sentence(path, "cannot be opened for appending", errno);
    return nullptr;
  }
  auto os = std::make_unique<TOs>();
  os->fd = fd;
  bool looked;
  {
    TLocked lock(fd);
    looked = lock.Take(path, reason) && LookAndCut(fd, path, kind, foreign, reason);
  }
  if (!looked) {
    ::close(fd);
    return nullptr;
  }
  if (created) {
    std::filesystem::path folder = std::filesystem::path(file).parent_path();
    if (folder.empty()) folder = ".";
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool synced = dir >= 0 && ::fsync(dir) == 0;
    const int err = errno;
    if (dir >= 0) ::close(dir);
    if (!synced || ::fsync(fd) != 0) {
      ::close(fd);
      reason = Sentence(path, "was created but its folder cannot be flushed to the disk", err);
      return nullptr;
    }
  }
  return new TJournal(std::move(os));
}

bool TJournal::Append(const std::string& line, std::string& reason) {
  const std::string whole = line + "\n";
  {
    TLocked lock(os_->fd);
    if (!lock.Take(path_, reason)) return false;
    // Looked at under the lock: the size another writer's line left is the one to cut back to.
    struct stat st {};
    if (::fstat(os_->fd, &st) != 0) {
      reason = Sentence(path_, "cannot be looked at", errno);
      return false;
    }
    ssize_t n;
    do n = ::write(os_->fd, whole.data(), whole.size());
    while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(whole.size())) {
      const int err = n < 0 ? errno : ENOSPC;  // a short write: the disk is full
      if (n > 0 && ::ftruncate(os_->fd, st.st_size) == 0) ::fsync(os_->fd);
      reason = Sentence(path_, "cannot take the next line", err);
      return false;
    }
  }
  if (::fdatasync(os_->fd) != 0) {
    reason = Sentence(path_, "cannot be flushed to the disk", errno);
    return false;
  }
  return true;
}

std::string HostName() {
  // The last byte is kept out of the call and stays zero, so a name cut to fit still ends.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::string UtcNow() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t secs = system_clock::to_time_t(now);
  // The part of a second within the same instant: a count ending in 5123 ms gives 123.
  const int ms =
      static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return text;
}
}  // namespace plat
