// Winsock: select() for the waits (documented on every Windows the tool runs on).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <mutex>

#include "CommError.h"
#include "NetSocket.h"

namespace netsock {
namespace {
// Winsock must be started once per process before any other call.
bool Started() {
  static std::once_flag once;
  static bool ok = false;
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

int MsLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                  deadline - std::chrono::steady_clock::now())
                  .count();
  return left > 0 ? static_cast<int>(left) : 0;
}

timeval TimeOf(int ms) {
  timeval t;
  t.tv_sec = ms / 1000;
  t.tv_usec = (ms % 1000) * 1000;
  return t;
}

SOCKET S(Handle h) { return static_cast<SOCKET>(h); }
}  // namespace

Connected Connect(const std::string& host, uint16_t port, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  Connected c;
  if (!Started()) {
    c.failure = Failure::Other;
    c.osError = ::WSAGetLastError();
    c.osText = CommOsText(c.osError);
    return c;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) {
    const bool unknown = rc == WSAHOST_NOT_FOUND || rc == WSANO_DATA || rc == WSATRY_AGAIN ||
                         rc == WSANO_RECOVERY || rc == WSAEINVAL;
    c.failure = unknown ? Failure::NoSuchHost : Failure::Other;
    c.osError = rc;
    c.osText = CommOsText(rc);
    return c;
  }
  c.failure = Failure::Other;
  for (addrinfo* a = found; a; a = a->ai_next) {
    SOCKET s = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (s == INVALID_SOCKET) {
      c.osError = ::WSAGetLastError();
      continue;
    }
    u_long nonBlocking = 1;
    ::ioctlsocket(s, FIONBIO, &nonBlocking);
    int err = 0;
    if (::connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) {
      err = ::WSAGetLastError();
      if (err == WSAEWOULDBLOCK) {
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        FD_SET(s, &failed);
        timeval t = TimeOf(MsLeft(deadline));
        const int r = ::select(0, nullptr, &writable, &failed, &t);
        if (r == 0) {
          err = WSAETIMEDOUT;
        } else if (r < 0) {
          err = ::WSAGetLastError();
        } else {
          int soError = 0;
          int len = sizeof soError;
          err = ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &len) == 0
                    ? soError
                    : ::WSAGetLastError();
        }
      }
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
    c.failure = FailureOf(err);
    c.osError = err;
    if (MsLeft(deadline) == 0) break;
  }
  ::freeaddrinfo(found);
  if (c.sock == kNone && c.osError) c.osText = CommOsText(c.osError);
  return c;
}

int Receive(Handle s, void* buf, int n, int& osError) {
  const int r = ::recv(S(s), static_cast<char*>(buf), n, 0);
  if (r > 0) return r;
  if (r == 0) return -1;
  const int err = ::WSAGetLastError();
  if (err == WSAEWOULDBLOCK) return 0;
  osError = err;
  return -2;
}

int Send(Handle s, const void* buf, int n, int& osError) {
  const int r = ::send(S(s), static_cast<const char*>(buf), n, 0);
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
  return r != 0;
}

void ShutdownSend(Handle s) { ::shutdown(S(s), SD_SEND); }

void Close(Handle s) {
  if (s != kNone) ::closesocket(S(s));
}
}  // namespace netsock
