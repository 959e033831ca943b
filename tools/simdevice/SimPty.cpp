// The pseudo-terminal transport: the serving thread takes the tool's bytes from the master with
// the rate the slave is set to, and lets the board answer in real time.
#include "SimPty.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "serial/TermiosBaud.h"

namespace {
constexpr int kServePollMs = 50;            // the serving loop looks at its flags this often
constexpr int kNoSlavePauseMs = 5;          // nobody holds the slave: the master reads EIO
constexpr int kReplyWriteTimeoutMs = 1000;  // a reply that nobody takes is given up
constexpr int kUnplugWaitMs = 2000;         // Unplug() waits this long for the thread
constexpr size_t kReadChunkBytes = 1024;
constexpr int kPumpReadsMax = 16;  // reads in one go before the device gets on
}  // namespace

struct SimPty::Impl : SimLine {
  SimBoard& board;
  explicit Impl(SimBoard& b) : board(b) {}

  std::atomic<bool> stopReq{false};
  std::atomic<bool> unplugReq{false};

  std::mutex ctrlMu;  // Start, Stop, Unplug
  std::mutex unplugMu;
  std::condition_variable unplugCv;
  bool masterClosed = false;  // under unplugMu

  int master = -1;  // used by the serving thread only while it runs
  int wakeRead = -1;
  int wakeWrite = -1;
  mutable std::mutex nameMu;  // slave and link: read by other threads while it re-enumerates
  std::string slave;
  std::string link;  // the link made, where it is now
  bool linkMade = false;
  bool flapped = false;  // the one flap of flapBackMs has been done
  bool started = false;
  bool stopped = false;
  std::thread thread;

  bool Interrupted() const {
    return stopReq.load() || unplugReq.load() || board.UnplugWanted() || board.ReenumerateWanted();
  }

  int CurrentBaud() const {
    termios t{};
    if (::tcgetattr(master, &t) != 0) return 0;
    return static_cast<int>(plat::BaudOf(::cfgetospeed(&t)));
  }

  // Takes in what has arrived; false when nobody holds the slave.
  bool Pump() {
    char buf[kReadChunkBytes];
    for (int i = 0; i < kPumpReadsMax; ++i) {
      ssize_t r = ::read(master, buf, sizeof buf);
      if (r > 0) {
        board.Receive(buf, static_cast<size_t>(r), CurrentBaud(), SimClock::now());
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      return r < 0 && errno == EAGAIN;  // EIO or end of file: the slave is not open
    }
    return true;
  }

  SimClock::time_point Now() override { return SimClock::now(); }

  // Sleeps until t, taking in input meanwhile; false when told to stop or unplug.
  bool WaitUntil(SimClock::time_point t) override {
    bool slaveHeld = true;
    for (;;) {
      if (Interrupted()) return false;
      auto left = t - SimClock::now();
      if (left <= SimClock::duration::zero()) return true;
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      pollfd p[2] = {{wakeRead, POLLIN, 0}, {master, POLLIN, 0}};
      ::ppoll(p, slaveHeld ? 2 : 1, &ts, nullptr);
      if (slaveHeld && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) slaveHeld = Pump();
    }
  }

  // Writes all of data, waiting for room at most kReplyWriteTimeoutMs.
  bool Send(const char* data, size_t n) override {
    const auto deadline = SimClock::now() + std::chrono::milliseconds(kReplyWriteTimeoutMs);
    size_t done = 0;
    while (done < n) {
      if (Interrupted()) return false;
      ssize_t w = ::write(master, data + done, n - done);
      if (w > 0) {
        done += static_cast<size_t>(w);
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno != EAGAIN) {
        board.Note(std::string("reply lost: ") + std::strerror(errno));
        return false;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SimClock::now());
      if (left.count() <= 0) {
        board.Note("reply lost: nobody reads the port");
        return false;
      }
      pollfd p[2] = {{master, POLLOUT | POLLIN, 0}, {wakeRead, POLLIN, 0}};
      ::poll(p, 2, static_cast<int>(left.count()));
      if (p[0].revents & POLLIN) Pump();
      if ((p[0].revents & POLLHUP) && !(p[0].revents & POLLOUT)) {
        board.Note("reply lost: nobody holds the port");
        return false;
      }
    }
    return true;
  }

  // Pulls the cable: the pseudo-terminal goes away. /dev/null takes over the descriptor until
  // Stop, so the process's descriptors do not change when the device vanishes.
  void CloseMaster() {
    if (master >= 0) {
      int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (null >= 0 && ::dup2(null, master) >= 0) {
        ::close(null);
      } else {
        if (null >= 0) ::close(null);
        ::close(master);
        master = -1;
      }
    }
    board.Unplugged();
    std::lock_guard<std::mutex> lock(unplugMu);
    masterClosed = true;
    unplugCv.notify_all();
  }

  // Opens a new pseudo-terminal as master; false when the system gives none.
  bool OpenMaster() {
    const int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    char name[128];
    if (fd < 0 || ::grantpt(fd) != 0 || ::unlockpt(fd) != 0 ||
        ::ptsname_r(fd, name, sizeof name) != 0) {
      if (fd >= 0) ::close(fd);
      return false;
    }
    master = fd;
    std::lock_guard<std::mutex> lock(nameMu);
    slave = name;
    return true;
  }

  // Sleeps ms, or until told to stop; false when told.
  bool Away(int ms) {
    const auto until = SimClock::now() + std::chrono::milliseconds(ms);
    while (!stopReq.load()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - SimClock::now()).count();
      if (left <= 0) return true;
      pollfd p{wakeRead, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left, kServePollMs)));
    }
    return false;
  }

  // Leaves the bus (link gone, the pseudo-terminal closed under whoever holds its slave) and,
  // unless it stays away, comes back on a new one; false when it does not come back.
  bool Reenumerate() {
    RemoveLink();
    if (master >= 0) ::close(master);
    master = -1;
    board.Reenumerated();
    const SimOptions& o = board.Options();
    if (o.staysAway || !Away(o.reenumerateMs) || !OpenMaster()) {
      Away(INT32_MAX);  // gone until Stop
      return false;
    }
    const std::string at = o.returnLinkPath.empty() ? o.linkPath : o.returnLinkPath;
    try {
      if (!at.empty()) MakeLink(at);
    } catch (const std::exception& e) {
      board.Note(e.what());
    }
    if (o.flapBackMs > 0 && !flapped) {
      flapped = true;
      board.Note("back on the USB bus for a moment");
      if (!Away(o.flapBackMs)) return false;
      RemoveLink();
      ::close(master);
      master = -1;
      if (!Away(o.flapGoneMs) || !OpenMaster()) {
        Away(INT32_MAX);
        return false;
      }
      try {
        if (!at.empty()) MakeLink(at);
      } catch (const std::exception& e) {
        board.Note(e.what());
      }
    }
    board.Note("back on the USB bus");
    return true;
  }

  void Run() {
    for (;;) {
      Serve();
      if (stopReq.load() || unplugReq.load() || board.UnplugWanted()) break;
      if (!Reenumerate()) return;
    }
    if (unplugReq.load() || board.UnplugWanted()) CloseMaster();
  }

  void Serve() {
    while (!Interrupted()) {
      if (board.ServeNext(*this)) continue;
      pollfd p[2] = {{master, POLLIN, 0}, {wakeRead, POLLIN, 0}};
      if (::poll(p, 2, kServePollMs) <= 0) continue;
      if (p[1].revents & POLLIN) {
        char drain[64];
        while (::read(wakeRead, drain, sizeof drain) > 0) {
        }
        continue;
      }
      if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      // Nobody holds the slave (the tool is between two opens): wait for the next one.
      if (!Pump() && !board.Waiting())
        WaitUntil(SimClock::now() + std::chrono::milliseconds(kNoSlavePauseMs));
    }
  }

  void Wake() {
    if (wakeWrite >= 0) {
      char c = 1;
      (void)!::write(wakeWrite, &c, 1);
    }
  }

  void MakeLink(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      struct stat target {};
      if (!S_ISLNK(st.st_mode) || ::stat(path.c_str(), &target) == 0)
        throw std::runtime_error(path + " already exists: remove it or pick another link path");
      ::unlink(path.c_str());  // a stale link of an earlier run
    }
    std::lock_guard<std::mutex> lock(nameMu);
    if (::symlink(slave.c_str(), path.c_str()) != 0)
      throw std::runtime_error("Cannot make the link " + path + " (" + std::strerror(errno) +
                               "): check that its folder exists and is writable");
    link = path;
    linkMade = true;
  }

  void RemoveLink() {
    if (!linkMade) return;
    linkMade = false;
    std::lock_guard<std::mutex> lock(nameMu);
    const std::string& path = link;
    char buf[4096];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    if (n < 0) return;
    buf[n] = '\0';
    if (slave == buf) ::unlink(path.c_str());  // only our own link
  }

  void CloseFds() {
    if (master >= 0) ::close(master);
    if (wakeRead >= 0) ::close(wakeRead);
    if (wakeWrite >= 0) ::close(wakeWrite);
    master = wakeRead = wakeWrite = -1;
  }
};

SimPty::SimPty(SimBoard& board) : impl_(std::make_unique<Impl>(board)) {}

SimPty::~SimPty() { Stop(); }

void SimPty::Start() {
  Impl& d = *impl_;
  std::lock_guard<std::mutex> lock(d.ctrlMu);
  if (d.started) return;
  auto fail = [&](const std::string& what) {
    std::string msg = what + " (" + std::strerror(errno) + ")";
    d.RemoveLink();
    d.CloseFds();
    throw std::runtime_error(msg);
  };
  d.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (d.master < 0) fail("Cannot open a pseudo-terminal");
  if (::grantpt(d.master) != 0 || ::unlockpt(d.master) != 0)
    fail("Cannot unlock the pseudo-terminal");
  char name[128];
  if (::ptsname_r(d.master, name, sizeof name) != 0) fail("Cannot name the pseudo-terminal");
  d.slave = name;
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) fail("Cannot make a pipe");
  d.wakeRead = fds[0];
  d.wakeWrite = fds[1];
  try {
    if (!d.board.Options().linkPath.empty()) d.MakeLink(d.board.Options().linkPath);
    d.board.OpenLog();
  } catch (...) {
    d.RemoveLink();
    d.CloseFds();
    throw;
  }
  d.started = true;
  d.thread = std::thread([&d] { d.Run(); });
}

void SimPty::Stop() {
  Impl& d = *impl_;
  std::lock_guard<std::mutex> lock(d.ctrlMu);
  if (!d.started || d.stopped) return;
  d.stopped = true;
  d.stopReq = true;
  d.Wake();
  if (d.thread.joinable()) d.thread.join();
  d.CloseFds();
  d.board.WriteDump();
  d.RemoveLink();
  d.board.CloseLog();
}

void SimPty::Unplug() {
  Impl& d = *impl_;
  std::lock_guard<std::mutex> lock(d.ctrlMu);
  if (!d.started || d.stopped) return;
  d.unplugReq = true;
  d.Wake();
  std::unique_lock<std::mutex> wait(d.unplugMu);
  d.unplugCv.wait_for(wait, std::chrono::milliseconds(kUnplugWaitMs),
                      [&d] { return d.masterClosed; });
}

std::string SimPty::SlavePath() const {
  std::lock_guard<std::mutex> lock(impl_->nameMu);
  return impl_->slave;
}

std::string SimPty::PortPath() const {
  std::lock_guard<std::mutex> lock(impl_->nameMu);
  const std::string& link = impl_->board.Options().linkPath;
  return link.empty() ? impl_->slave : link;
}
