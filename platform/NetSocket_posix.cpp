/*
 * Opens and drives non-blocking TCP sockets through the POSIX calls. Connect() resolves the host
 * aside, then tries its addresses in turn under one deadline and hands back a connected socket or
 * the reason there is none. Receive() and Send() do not wait: they answer 0 when nothing has come
 * or there is no room, and Wait() is there to sleep until a retry makes sense.
 */
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "Aside.h"
#include "CommError.h"
#include "Deadline.h"
#include "NetSocket.h"

using plat::MsLeft;

namespace netsock {
namespace {
Failure FailureOfErrno(int err) {
  switch (err) {
    case ECONNREFUSED:
      return Failure::Refused;
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
      return Failure::NoAnswer;
    default:
      return Failure::Other;
  }
}

}  // namespace

namespace {
struct Lookup {
  // Starts as a failure, so a lookup that was never filled in cannot pass for a success with an
  // empty list.
  int rc = EAI_SYSTEM;
  int sysError = 0;  // errno when rc is EAI_SYSTEM
  addrinfo* found = nullptr;
};

// Waits until s has connected or failed, up to deadline, asking cancelled between slices.
// Answers the connect's errno (0: connected), ETIMEDOUT, or -1 when cancelled.
int AwaitConnect(int s, std::chrono::steady_clock::time_point deadline,
                 const std::function<bool()>& cancelled) {
  for (;;) {
    if (cancelled && cancelled()) return -1;
    const int left = MsLeft(deadline);
    if (left == 0) return ETIMEDOUT;
    pollfd p{s, POLLOUT, 0};
    const int r = ::poll(&p, 1, left < kCancelPollMs ? left : kCancelPollMs);
    // A signal only cuts the slice short: the loop goes round again and works out the time left
    // afresh from the deadline.
    if (r < 0 && errno != EINTR) return errno;
    if (r <= 0) continue;
    // poll() also wakes for a refused connect, so it takes SO_ERROR to tell whether the connection
    // was made.
    int err = 0;
    socklen_t len = sizeof err;
    return ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 ? err : errno;
  }
}
}  // namespace

Connected Connect(const std::string& host, uint16_t port, int timeoutMs,
                  const std::function<bool()>& cancelled) {
  // One deadline covers the lookup and the whole address list: with 3000 ms and a lookup of 400
  // ms, the addresses share the remaining 2600.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  Connected c;
  const std::string service = std::to_string(port);
  Lookup lookup;
  // getaddrinfo() takes no timeout and can block for long, hence the detour. The lambda copies
  // host and service, so it needs nothing from this stack frame.
  const TAside looked = RunAside<Lookup>(
      [host, service] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICSERV;
        Lookup l;
        l.rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &l.found);
        l.sysError = errno;
        return l;
      },
      [](Lookup& l) {
        if (l.found) ::freeaddrinfo(l.found);
      },
      deadline, cancelled, kCancelPollMs, lookup);
  if (looked != TAside::Done) {
    c.failure = looked == TAside::Cancelled ? Failure::Cancelled : Failure::NoAnswer;
    c.osError = looked == TAside::Cancelled ? 0 : ETIMEDOUT;
    c.osText = c.osError ? CommOsText(c.osError) : std::string();
    return c;
  }
  if (lookup.rc != 0) {
    // Only EAI_SYSTEM leaves its reason in errno. The other codes are getaddrinfo's own numbers,
    // so osError stays 0 and gai_strerror() gives the words.
    const bool sys = lookup.rc == EAI_SYSTEM;
    c.failure = sys ? Failure::Other : Failure::NoSuchHost;
    c.osError = sys ? lookup.sysError : 0;
    c.osText = sys ? CommOsText(lookup.sysError) : ::gai_strerror(lookup.rc);
    return c;
  }
  c.failure = Failure::Other;
  for (addrinfo* a = lookup.found; a; a = a->ai_next) {
    int s = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (s < 0) {
      c.osError = errno;
      continue;
    }
    int err = 0;
    if (::connect(s, a->ai_addr, a->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) err = AwaitConnect(s, deadline, cancelled);
    }
    if (err == 0) {
      int one = 1;
      ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      c.sock = s;
      c.failure = Failure::None;
      c.osError = 0;
      break;
    }
    ::close(s);
    // -1 is AwaitConnect()'s sign for cancelled, not an errno: stop here rather than try the next
    // address.
    if (err < 0) {
      c.failure = Failure::Cancelled;
      c.osError = 0;
      break;
    }
    c.failure = FailureOfErrno(err);
    c.osError = err;
    if (MsLeft(deadline) == 0) break;
  }
  ::freeaddrinfo(lookup.found);
  if (c.sock == kNone && c.osError) c.osText = CommOsText(c.osError);
  return c;
}

int Receive(Handle s, void* buf, int n, int& osError) {
  for (;;) {
    ssize_t r = ::recv(static_cast<int>(s), buf, static_cast<size_t>(n), 0);
    if (r > 0) {
      // Acknowledge at once (Linux falls back to delayed acknowledgements after each read): a
      // server that sends with Nagle's algorithm holds the rest of a reply until then.
      int one = 1;
      ::setsockopt(static_cast<int>(s), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
      return static_cast<int>(r);
    }
    // recv() gives 0 once the peer has closed its side, which becomes -1 because 0 from here means
    // nothing has come yet. n must be above 0, or an empty read would look like a hang-up.
    if (r == 0) return -1;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    osError = errno;
    return -2;
  }
}

int Send(Handle s, const void* buf, int n, int& osError) {
  for (;;) {
    // MSG_NOSIGNAL: a connection closed by the peer is an error to report, not SIGPIPE.
    ssize_t r = ::send(static_cast<int>(s), buf, static_cast<size_t>(n), MSG_NOSIGNAL);
    // Can be less than n when the send buffer fills up; the rest is the caller's to send.
    if (r >= 0) return static_cast<int>(r);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    osError = errno;
    return -1;
  }
}

bool Wait(Handle s, bool forWrite, int timeoutMs) {
  pollfd p{static_cast<int>(s), static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
  int r = ::poll(&p, 1, timeoutMs < 0 ? 0 : timeoutMs);
  // True also when poll() failed or was interrupted, so a Receive() or Send() after it may still
  // answer 0.
  return r != 0;
}

void ShutdownSend(Handle s) { ::shutdown(static_cast<int>(s), SHUT_WR); }

void Close(Handle s) {
  if (s != kNone) ::close(static_cast<int>(s));
}
}  // namespace netsock
