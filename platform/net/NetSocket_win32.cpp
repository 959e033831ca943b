// Winsock: select() for the waits (documented on every Windows the tool runs on).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>

#include "net/NetSocketOs.h"
#include "comm/CommError.h"

namespace netsock {
namespace {
// Splits milliseconds the way select() takes them: 1250 becomes 1 s and 250000 us. ms must not be
// negative, so Wait clamps its time-out first.
timeval TimeOf(int ms) {
  timeval t;
  t.tv_sec = ms / 1000;
  t.tv_usec = (ms % 1000) * 1000;
  return t;
}

// Undoes the cast made in OpenFor; the handle is a SOCKET carried as an intptr_t.
SOCKET S(Handle h) { return static_cast<SOCKET>(h); }
}  // namespace

namespace os {
// Winsock must be started once per process before any other call.
bool Start(int& osError) {
  static std::once_flag once;
  static bool ok = false;
  // Threads that arrive together wait here until the first has finished, so none reads ok before
  // it is set.
  std::call_once(once, [] {
    WSADATA data;
    ok = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  });
  if (!ok) osError = ::WSAGetLastError();
  return ok;
}

Lookup Resolve(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  Lookup l;
  if (rc != 0) {
    // These codes are told as an unknown host, a temporary resolver failure (WSATRY_AGAIN)
    // included. getaddrinfo answers with Winsock error numbers here, so rc serves as osError in
    // both classes.
    const bool unknown = rc == WSAHOST_NOT_FOUND || rc == WSANO_DATA || rc == WSATRY_AGAIN ||
                         rc == WSANO_RECOVERY || rc == WSAEINVAL;
    l.failure = unknown ? Failure::NoSuchHost : Failure::Other;
    l.osError = rc;
    l.osText = CommOsText(rc);
    return l;
  }
  l.found = AddressesOf(found);
  ::freeaddrinfo(found);
  return l;
}

Handle OpenFor(const Address& a, int& osError) {
  const SOCKET s = ::socket(a.family, a.socktype, a.protocol);
  if (s == INVALID_SOCKET) {
    osError = ::WSAGetLastError();
    return kNone;
  }
  // A new socket blocks by default; connect() would then hold the caller past its deadline and its
  // cancel checks.
  u_long nonBlocking = 1;
  ::ioctlsocket(s, FIONBIO, &nonBlocking);
  return static_cast<Handle>(s);
}

int StartConnect(Handle s, const Address& a) {
  if (::connect(S(s), reinterpret_cast<const sockaddr*>(a.bytes.data()),
                static_cast<int>(a.bytes.size())) == 0)
    return 0;
  const int err = ::WSAGetLastError();
  // Winsock tells a connect under way as WSAEWOULDBLOCK, where POSIX says EINPROGRESS.
  return err == WSAEWOULDBLOCK ? kPending : err;
}

int AwaitSlice(Handle s, int ms) {
  // A made connect shows in the write set, a failed one only in the exception set. Each select()
  // holds the socket in one set: Wine's server asserts and dies when a peer's close lands while it
  // looks at one socket's two entries, and every later call of the program waits for it for ever.
  // So the write set for the slice, then the exception set at no wait.
  fd_set writable;
  FD_ZERO(&writable);
  FD_SET(S(s), &writable);
  timeval t = TimeOf(ms);
  int r = ::select(0, nullptr, &writable, nullptr, &t);
  if (r == 0) {
    fd_set failed;
    FD_ZERO(&failed);
    FD_SET(S(s), &failed);
    timeval now = TimeOf(0);
    r = ::select(0, nullptr, nullptr, &failed, &now);
  }
  if (r < 0) return ::WSAGetLastError();
  if (r == 0) return kPending;
  int soError = 0;
  int len = sizeof soError;
  return ::getsockopt(S(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &len) == 0
             ? soError
             : ::WSAGetLastError();
}

void NoDelay(Handle s) {
  BOOL one = TRUE;
  ::setsockopt(S(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

// Sorts the Winsock numbers into the same classes as the POSIX side does, so callers need not know
// the system.
Failure FailureOf(int osError) {
  switch (osError) {
    case WSAECONNREFUSED:
      return Failure::Refused;
    case WSAETIMEDOUT:
    case WSAEHOSTUNREACH:
    case WSAENETUNREACH:
    case WSAEHOSTDOWN:
      return Failure::NoAnswer;
    default:
      return Failure::Other;
  }
}

int TimedOutError() { return WSAETIMEDOUT; }
}  // namespace os

int Receive(Handle s, void* buf, int n, int& osError) {
  const int r = ::recv(S(s), static_cast<char*>(buf), n, 0);
  if (r > 0) return r;
  // An orderly end by the peer. As 0 bytes is also the answer to an empty read, n must be above 0.
  if (r == 0) return -1;
  const int err = ::WSAGetLastError();
  if (err == WSAEWOULDBLOCK) return 0;
  osError = err;
  return -2;
}

int Send(Handle s, const void* buf, int n, int& osError) {
  const int r = ::send(S(s), static_cast<const char*>(buf), n, 0);
  // The count can be below n when the send buffer has room for a part only; the caller keeps the
  // remainder.
  if (r >= 0) return r;
  const int err = ::WSAGetLastError();
  if (err == WSAEWOULDBLOCK) return 0;
  osError = err;
  return -1;
}

bool Wait(Handle s, bool forWrite, int timeoutMs) {
  // One set only (see AwaitSlice): a connected socket's hang-up and reset show in the read set,
  // and the exception set would add nothing but out-of-band data, which the server never sends.
  fd_set set;
  FD_ZERO(&set);
  FD_SET(S(s), &set);
  timeval t = TimeOf(timeoutMs < 0 ? 0 : timeoutMs);
  const int r =
      forWrite ? ::select(0, nullptr, &set, nullptr, &t) : ::select(0, &set, nullptr, nullptr, &t);
  return r != 0;
}

// select() cannot watch an event: the socket's readiness goes to an event of its own for the
// wait, and both events are waited for together.
Woken WaitOrWake(Handle s, intptr_t wake, int timeoutMs) {
  // Watches the socket alone: the way taken without a wake handle, and when the event cannot be
  // made or tied to s.
  auto plain = [&] { return Wait(s, false, timeoutMs) ? Woken::Socket : Woken::TimedOut; };
  if (wake == -1) return plain();
  WSAEVENT ready = ::WSACreateEvent();
  if (ready == WSA_INVALID_EVENT) return plain();
  // Data already waiting sets the event at once.
  if (::WSAEventSelect(S(s), ready, FD_READ | FD_CLOSE) != 0) {
    ::WSACloseEvent(ready);
    return plain();
  }
  // The order decides a tie: with both signalled the wait reports the lower index, so the socket
  // is told before the wake. The POSIX side tells the wake first.
  HANDLE both[2] = {ready, reinterpret_cast<HANDLE>(wake)};
  const DWORD r =
      ::WaitForMultipleObjects(2, both, FALSE, static_cast<DWORD>(timeoutMs < 0 ? 0 : timeoutMs));
  // The socket back to plain non-blocking use (WSAEventSelect made it so already).
  ::WSAEventSelect(S(s), nullptr, 0);
  ::WSACloseEvent(ready);
  if (r == WAIT_OBJECT_0 + 1) return Woken::Wake;
  return r == WAIT_TIMEOUT ? Woken::TimedOut : Woken::Socket;
}

void ShutdownSend(Handle s) { ::shutdown(S(s), SD_SEND); }

void Close(Handle s) {
  // kNone is let through without a call, so a Connected that holds no socket can be closed too.
  if (s != kNone) ::closesocket(S(s));
}
}  // namespace netsock
