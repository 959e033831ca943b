// POSIX serial port over termios: raw 8N1, exclusive, non-blocking reads.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "comm/CommError.h"
#include "serial/CommInt.h"
#include "serial/SerialPort.h"
#include "serial/TermiosBaud.h"
#include "system/Deadline.h"

namespace {

ECommError MakeError(ECommError::Kind kind, int err, const std::string& device) {
  return MakeCommError(kind, err, device);
}

ECommError::Kind KindOfOpenErrno(int err) {
  switch (err) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case ENOTDIR:
    case EISDIR:  // an empty port name leaves only the device folder
      return ECommError::Kind::NoSuchPort;
    case EBUSY:
    case EWOULDBLOCK:
      return ECommError::Kind::Busy;
    case EACCES:
    case EPERM:
      return ECommError::Kind::PermissionDenied;
    default:
      return ECommError::Kind::Other;
  }
}

speed_t SpeedOf(TBaudRate rate) { return plat::SpeedOf(BaudValue(rate)); }
}  // namespace

void TSerialPort::MarkGone(int osError) {
  if (goneError_ == 0) goneError_ = osError != 0 ? osError : EIO;
}

ECommError TSerialPort::Lost(int osError) {
  MarkGone(osError);
  return MakeError(ECommError::Kind::Gone, goneError_, device_);
}

// Asked only where nothing waits (a read found nothing, the count is 0). A port the kernel hung
// up (the USB device left, the other end of a pseudo-terminal closed) reports itself readable
// as well, and its reads return 0: readable alone says nothing here.
bool TSerialPort::HungUp() const {
  pollfd p{Fd(), POLLIN, 0};
  if (::poll(&p, 1, 0) < 0) return false;
  return (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void TSerialPort::PurgeIn() {
  in_.clear();
  ::tcflush(Fd(), TCIFLUSH);
}
void TSerialPort::PurgeOut() { ::tcflush(Fd(), TCOFLUSH); }

void TSerialPort::Open(const std::string& device, TBaudRate rate) {
  device_ = device;
  goneError_ = 0;
  int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    throw MakeError(KindOfOpenErrno(err), err, device);
  }
  auto fail = [&](ECommError::Kind kind, int err) {
    ::close(fd);
    return MakeError(kind, err, device);
  };
  if (!::isatty(fd)) throw fail(ECommError::Kind::NoSuchPort, ENOTTY);
  // TIOCEXCL keeps other openers out, but not root; the lock also stops a second root opener.
  if (::ioctl(fd, TIOCEXCL) != 0 && errno != ENOTTY) throw fail(KindOfOpenErrno(errno), errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    throw fail(err == EWOULDBLOCK ? ECommError::Kind::Busy : ECommError::Kind::Other, err);
  }

  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) throw fail(ECommError::Kind::Other, errno);
  ::cfmakeraw(&tio);
  tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~(IXON | IXOFF | IXANY);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  ::cfsetispeed(&tio, SpeedOf(rate));
  ::cfsetospeed(&tio, SpeedOf(rate));
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) throw fail(ECommError::Kind::Other, errno);

  // Opening raises DTR and RTS on Linux; the port starts with both low, DTR is raised on demand.
  int lines = TIOCM_DTR | TIOCM_RTS;
  (void)::ioctl(fd, TIOCMBIC, &lines);
  // A pseudo-terminal keeps what was written while nobody had it open; a stale reply must
  // never be taken for the answer to a new request.
  ::tcflush(fd, TCIOFLUSH);
  in_.clear();
  handle_ = fd;
}

void TSerialPort::Close() {
  if (!IsOpen()) return;
  ::close(Fd());
  handle_ = kNoHandle;
  goneError_ = 0;
  in_.clear();
}

int TSerialPort::Write(const void* buf, int n) {
  if (Gone()) throw MakeError(ECommError::Kind::Gone, goneError_, device_);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kCommWriteTimeoutMs);
  const char* p = static_cast<const char*>(buf);
  int done = 0;
  while (done < n) {
    ssize_t w = ::write(Fd(), p + done, static_cast<size_t>(n - done));
    if (w > 0) {
      done += static_cast<int>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno != EAGAIN) {
      throw Lost(errno);
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) break;  // the driver took no more within the write timeout
    pollfd pw{Fd(), POLLOUT, 0};
    ::poll(&pw, 1, static_cast<int>(left));
    if (pw.revents & (POLLHUP | POLLERR)) {
      throw Lost(EIO);
    }
  }
  return done;
}

int TSerialPort::Read(void* buf, int n) {
  if (n <= 0) return 0;
  const int held = FromBuffer(buf, n);
  char* rest = static_cast<char*>(buf) + held;
  for (;;) {
    if (held == n) return held;
    ssize_t r = ::read(Fd(), rest, static_cast<size_t>(n - held));
    if (r > 0) return held + static_cast<int>(r);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno == EAGAIN) return held;
    // 0 from a non-blocking raw port with VMIN 0 means nothing waits, unless the peer hung up.
    if (r == 0 && !HungUp()) return held;
    if (held > 0) return held;  // the loss shows at the next call
    throw Lost(r < 0 ? errno : EIO);
  }
}

void TSerialPort::Take() {
  char buf[kCommRxBufferBytes];
  while (!Gone() && in_.size() < static_cast<size_t>(kCommRxBufferBytes)) {
    const size_t room = static_cast<size_t>(kCommRxBufferBytes) - in_.size();
    ssize_t r = ::read(Fd(), buf, room);
    if (r > 0) {
      in_.append(buf, static_cast<size_t>(r));
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno == EAGAIN) return;
    if (r == 0 && !HungUp()) return;
    MarkGone(r < 0 ? errno : EIO);
  }
}

int TSerialPort::InQueCount() {
  if (Gone()) return -1;
  int count = 0;
  if (::ioctl(Fd(), FIONREAD, &count) != 0) {
    MarkGone(errno);
    return -1;
  }
  if (count == 0 && in_.empty() && HungUp()) {
    MarkGone(EIO);
    return -1;
  }
  return static_cast<int>(in_.size()) + count;
}

// poll() tells only "something waits", and keeps telling it while any byte does: so each
// arrival is taken into in_, and the count is judged there. Between arrivals the wait sleeps in
// poll() with the time left, beside the wake.
bool TSerialPort::WaitForInput(int timeoutMs, int moreThan) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  for (;;) {
    if (Gone()) return true;
    Take();
    if (Gone() || static_cast<int>(in_.size()) > moreThan) return true;
    // A full buffer takes no more: only the driver's count can still pass moreThan.
    const bool full = in_.size() >= static_cast<size_t>(kCommRxBufferBytes);
    if (full && InQueCount() > moreThan) return true;
    const int left = plat::MsLeftUp(deadline);
    if (left == 0) return false;
    pollfd p[2] = {{full ? -1 : Fd(), POLLIN, 0},
                   {wake_ ? static_cast<int>(wake_->Handle()) : -1, POLLIN, 0}};
    const int r = ::poll(p, 2, left);
    if (r < 0 && errno != EINTR) return true;  // nothing to sleep on: the caller looks again
    if (p[1].revents & POLLIN) {
      wake_->Clear();
      return true;
    }
    if ((p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) && !(p[0].revents & POLLIN)) {
      MarkGone(EIO);
      return true;
    }
  }
}

std::string TSerialPort::OpenedNode() const {
  struct stat st {};
  if (!IsOpen() || ::fstat(Fd(), &st) != 0 || !S_ISCHR(st.st_mode)) return {};
  return std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
}

void TSerialPort::SetDTR() {
  int lines = TIOCM_DTR;
  if (::ioctl(Fd(), TIOCMBIS, &lines) == 0) return;
  // A pseudo-terminal has no modem lines (ENOTTY); some adapters say EINVAL. Neither is a fault.
  if (errno == ENOTTY || errno == EINVAL) return;
  throw MakeError(ECommError::Kind::Other, errno, device_);
}
