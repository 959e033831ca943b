// Winsock: select() for the waits (documented on every Windows the tool runs on).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <mutex>

#include "Aside.h"
#include "CommError.h"
#include "Deadline.h"
#include "NetSocket.h"

using plat::MsLeft;

namespace netsock {
namespace {
// Winsock must be started once per process before any other call.
bool Started() {
  static std::once_flag once;
  static bool ok = false;
  // call_once lets several threads connect at the same time. The outcome is kept, so a failed
  // start is not tried again.
  std::call_once(once, [] {
    WSADATA data;
    ok = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  });
  return ok;
}

Failure FailureOf(int err) {
  switch (err) {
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

timeval TimeOf(int ms) {
  timeval t;
  // 1500 ms becomes 1 s and 500000 us: select() takes the part below a second in microseconds.
  t.tv_sec = ms / 1000;
  t.tv_usec = (ms % 1000) * 1000;
  return t;
}

SOCKET S(Handle h) { return static_cast<SOCKET>(h); }
}  // namespace

namespace {
struct Lookup {
  int rc = WSANO_RECOVERY;
  addrinfo* found = nullptr;
};

// Waits until s has connected or failed, up to deadline, asking cancelled between slices.
// Answers the connect's error (0: connected), WSAETIMEDOUT, or -1 when cancelled.
int AwaitConnect(SOCKET s, std::chrono::steady_clock::time_point deadline,
                 const std::function<bool()>& cancelled) {
  for (;;) {
    if (cancelled && cancelled()) return -1;
    const int left = MsLeft(deadline);
    if (left == 0) return WSAETIMEDOUT;
    // A failed connect shows in the exception set, a made one in the write set.
    fd_set writable, failed;
    // select() overwrites both sets, and the last slice can be shorter than the others, so sets
    // and timeout are built anew on every pass.
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    timeval t = TimeOf(left < kCancelPollMs ? left : kCancelPollMs);
    const int r = ::select(0, nullptr, &writable, &failed, &t);
    if (r < 0) return ::WSAGetLastError();
    if (r == 0) continue;
    // Either set can have ended the wait; SO_ERROR tells which outcome it was, 0 for a made
    // connection.
    int soError = 0;
    int len = sizeof soError;
    return ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &len) == 0
               ? soError
               : ::WSAGetLastError();
  }
}
}  // namespace

Connected Connect(const std::string& host, uint16_t port, int timeoutMs,
                  const std::function<bool()>& cancelled) {
  // The lookup and the addresses tried all draw on this one deadline, so a host with several dead
  // addresses cannot stretch the call to several timeouts.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  Connected c;
  if (!Started()) {
    c.failure = Failure::Other;
    c.osError = ::WSAGetLastError();
    c.osText = CommOsText(c.osError);
    return c;
  }
  const std::string service = std::to_string(port);
  Lookup lookup;
  const TAside looked = RunAside<Lookup>(
      [host, service] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        Lookup l;
        l.rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &l.found);
        return l;
      },
      [](Lookup& l) {
        if (l.found) ::freeaddrinfo(l.found);
      },
      deadline, cancelled, kCancelPollMs, lookup);
  if (looked != TAside::Done) {
    c.failure = looked == TAside::Cancelled ? Failure::Cancelled : Failure::NoAnswer;
    c.osError = looked == TAside::Cancelled ? 0 : WSAETIMEDOUT;
    c.osText = c.osError ? CommOsText(c.osError) : std::string();
    return c;
  }
  const int rc = lookup.rc;
  if (rc != 0) {
    const bool unknown = rc == WSAHOST_NOT_FOUND || rc == WSANO_DATA || rc == WSATRY_AGAIN ||
                         rc == WSANO_RECOVERY || rc == WSAEINVAL;
    c.failure = unknown ? Failure::NoSuchHost : Failure::Other;
    // Winsock's getaddrinfo() answers with Winsock error codes, so rc serves directly as the
    // system error and needs no text function of its own.
    c.osError = rc;
    c.osText = CommOsText(rc);
    return c;
  }
  c.failure = Failure::Other;
  for (addrinfo* a = lookup.found; a; a = a->ai_next) {
    SOCKET s = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (s == INVALID_SOCKET) {
      c.osError = ::WSAGetLastError();
      continue;
    }
    // Made non-blocking before connect(), so that connect() returns WSAEWOULDBLOCK at once and
    // AwaitConnect() can watch the deadline and the cancel.
    u_long nonBlocking = 1;
    ::ioctlsocket(s, FIONBIO, &nonBlocking);
    int err = 0;
    if (::connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) {
      err = ::WSAGetLastError();
      if (err == WSAEWOULDBLOCK) err = AwaitConnect(s, deadline, cancelled);
    }
    if (err == 0) {
      BOOL one = TRUE;
      ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
      c.sock = static_cast<Handle>(s);
      c.failure = Failure::None;
      c.osError = 0;
      break;
    }
    ::closesocket(s);
    // Negative only for a cancel, as Winsock error codes are positive; no further address is
    // tried.
    if (err < 0) {
      c.failure = Failure::Cancelled;
      c.osError = 0;
      break;
    }
    c.failure = FailureOf(err);
    c.osError = err;
    // With the time used up, a further address would most likely just time out and replace this
    // one's error, such as a refusal, with WSAETIMEDOUT.
    if (MsLeft(deadline) == 0) break;
  }
  ::freeaddrinfo(lookup.found);
  if (c.sock == kNone && c.osError) c.osText = CommOsText(c.osError);
  return c;
}

int Receive(Handle s, void* buf, int n, int& osError) {
  const int r = ::recv(S(s), static_cast<char*>(buf), n, 0);
  if (r > 0) return r;
  // 0 from recv() is the peer's orderly close, reported as -1. From here 0 means no data yet, and
  // -2 an error whose code is in osError.
  if (r == 0) return -1;
  const int err = ::WSAGetLastError();
  if (err == WSAEWOULDBLOCK) return 0;
  osError = err;
  return -2;
}

int Send(Handle s, const void* buf, int n, int& osError) {
  const int r = ::send(S(s), static_cast<const char*>(buf), n, 0);
  // A partial send is possible: with n at 100 and 60 bytes taken the answer is 60, and the other
  // 40 are the caller's to send.
  if (r >= 0) return r;
  const int err = ::WSAGetLastError();
  if (err == WSAEWOULDBLOCK) return 0;
  osError = err;
  return -1;
}

bool Wait(Handle s, bool forWrite, int timeoutMs) {
  fd_set set, failed;
  FD_ZERO(&set);
  FD_ZERO(&failed);
  FD_SET(S(s), &set);
  FD_SET(S(s), &failed);
  timeval t = TimeOf(timeoutMs < 0 ? 0 : timeoutMs);
  const int r =
      forWrite ? ::select(0, nullptr, &set, &failed, &t) : ::select(0, &set, nullptr, &failed, &t);
  // Only a full timeout answers false. An error from select() counts as ready, so the caller goes
  // on to a Receive() or Send() that can report it.
  return r != 0;
}

void ShutdownSend(Handle s) { ::shutdown(S(s), SD_SEND); }

void Close(Handle s) {
  // kNone is accepted and ignored, so a Connect() result without a socket can be closed like any
  // other.
  if (s != kNone) ::closesocket(S(s));
}
}  // namespace netsock
