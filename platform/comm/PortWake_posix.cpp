// The wake beside a port's wait on POSIX systems: a pipe the wait polls with the port.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "comm/CommError.h"
#include "comm/CommPort.h"

// A pipe: Signal() writes a byte, the wait polls the read end beside the port.
TPortWake::TPortWake(const std::string& device) {
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
    throw MakeCommError(ECommError::Kind::Other, errno, device);
  read_ = fds[0];
  write_ = fds[1];
}

TPortWake::~TPortWake() {
  ::close(static_cast<int>(read_));
  ::close(static_cast<int>(write_));
}

void TPortWake::Signal() {
  const char one = 1;
  // A full pipe is signalled already.
  while (::write(static_cast<int>(write_), &one, 1) < 0 && errno == EINTR) {
  }
}

void TPortWake::Clear() {
  char junk[64];
  while (::read(static_cast<int>(read_), junk, sizeof junk) > 0) {
  }
}
