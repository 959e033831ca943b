/*
 * Carries out the non-blocking socket calls with POSIX sockets and poll(), turning errno into the
 * small return codes its callers act on. A connect goes through Resolve, OpenFor and StartConnect,
 * then AwaitSlice for as long as that answers kPending. After it, Receive and Send return at once
 * and Wait or WaitOrWake does the waiting. No state is kept between calls: the caller owns the
 * descriptor and hands it to Close.
 */
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "net/NetSocketOs.h"
#include "comm/CommError.h"

namespace netsock {
namespace os {
bool Start(int&) { return true; }

Lookup Resolve(const std::string& host, uint16_t port) {
  addrinfo hints{};
  // Both IPv4 and IPv6 addresses are wanted; naming the socket type keeps an address from coming
  // back once per type.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  const int sysError = errno;  // meant when rc is EAI_SYSTEM
  Lookup l;
  if (rc != 0) {
    // Only EAI_SYSTEM has an errno behind it. The other resolver codes are a numbering of their
    // own, so osError stays 0 and only the text tells.
    const bool sys = rc == EAI_SYSTEM;
    l.failure = sys ? Failure::Other : Failure::NoSuchHost;
    l.osError = sys ? sysError : 0;
    l.osText = sys ? CommOsText(sysError) : ::gai_strerror(rc);
    return l;
  }
  l.found = AddressesOf(found);
  ::freeaddrinfo(found);
  return l;
}

Handle OpenFor(const Address& a, int& osError) {
  // Both flags go in with the creation, so a child process started by another thread cannot
  // inherit the descriptor in between.
  const int s = ::socket(a.family, a.socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.protocol);
  if (s < 0) osError = errno;
  return s < 0 ? kNone : s;
}

int StartConnect(Handle s, const Address& a) {
  if (::connect(static_cast<int>(s), reinterpret_cast<const sockaddr*>(a.bytes.data()),
                static_cast<socklen_t>(a.bytes.size())) == 0)
    return 0;
  return errno == EINPROGRESS ? kPending : errno;
}

int AwaitSlice(Handle s, int ms) {
  pollfd p{static_cast<int>(s), POLLOUT, 0};
  const int r = ::poll(&p, 1, ms);
  // An interrupted poll counts as a slice without a result: kPending sends the caller back to its
  // deadline and cancel checks.
  if (r < 0 && errno != EINTR) return errno;
  if (r <= 0) return kPending;
  int err = 0;
  socklen_t len = sizeof err;
  // Readiness only says that the connect is over; SO_ERROR says how, for example 0 or
  // ECONNREFUSED.
  return ::getsockopt(static_cast<int>(s), SOL_SOCKET, SO_ERROR, &err, &len) == 0 ? err : errno;
}

void NoDelay(Handle s) {
  int one = 1;
  ::setsockopt(static_cast<int>(s), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Failure FailureOf(int osError) {
  switch (osError) {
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

int TimedOutError() { return ETIMEDOUT; }
}  // namespace os

int Receive(Handle s, void* buf, int n, int& osError) {
  for (;;) {
    ssize_t r = ::recv(static_cast<int>(s), buf, static_cast<size_t>(n), 0);
    if (r > 0) {
      // Acknowledge at once (Linux falls back to delayed acknowledgements after each read): a
      // server that sends with Nagle's algorithm holds the rest of a reply until then.
#ifdef TCP_QUICKACK  // Linux's own option
      int one = 1;
      ::setsockopt(static_cast<int>(s), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
#endif
      return static_cast<int>(r);
    }
    // The peer's end is told as -1 because 0 already means that nothing waits. n must be above 0,
    // as an empty read gives 0 too.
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
    // May be fewer than n: the caller has to send the rest.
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
  return r != 0;
}

Woken WaitOrWake(Handle s, intptr_t wake, int timeoutMs) {
  // poll() passes over a negative descriptor, so a wake of -1 needs no case of its own.
  pollfd p[2] = {{static_cast<int>(s), POLLIN, 0}, {static_cast<int>(wake), POLLIN, 0}};
  if (::poll(p, 2, timeoutMs < 0 ? 0 : timeoutMs) == 0) return Woken::TimedOut;
  // When both are ready, the wake is the one told.
  return (p[1].revents & POLLIN) ? Woken::Wake : Woken::Socket;
}

void ShutdownSend(Handle s) { ::shutdown(static_cast<int>(s), SHUT_WR); }

void Close(Handle s) {
  if (s != kNone) ::close(static_cast<int>(s));
}
}  // namespace netsock
