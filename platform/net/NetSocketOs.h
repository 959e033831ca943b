// The socket calls the connect needs of each OS (NetSocket_posix.cpp, NetSocket_win32.cpp); the
// connect itself, with its deadline and its failure classes, is written once (NetSocket.cpp).
// Internal to platform/net.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/NetSocket.h"

namespace netsock::os {
// One address the name resolved to, copied out of the resolver's list.
struct Address {
  int family = 0;
  int socktype = 0;
  int protocol = 0;
  std::vector<unsigned char> bytes;  // the sockaddr
};

// Both systems' resolvers hand out the same addrinfo list.
template <class AddrInfo>
std::vector<Address> AddressesOf(const AddrInfo* list) {
  std::vector<Address> out;
  for (const AddrInfo* a = list; a; a = a->ai_next) {
    const auto* raw = reinterpret_cast<const unsigned char*>(a->ai_addr);
    out.push_back({a->ai_family, a->ai_socktype, a->ai_protocol,
                   std::vector<unsigned char>(raw, raw + a->ai_addrlen)});
  }
  return out;
}

struct Lookup {
  std::vector<Address> found;
  Failure failure = Failure::None;  // NoSuchHost or Other when the name did not resolve
  int osError = 0;
  std::string osText;
};

// Readies the socket library once per process; false with its error.
bool Start(int& osError);
// The name lookup; blocks for as long as the resolver takes.
Lookup Resolve(const std::string& host, uint16_t port);
// A non-blocking socket for a; kNone with osError set.
Handle OpenFor(const Address& a, int& osError);
// The connect is under way (StartConnect) or still is after a slice (AwaitSlice).
constexpr int kPending = -2;
// Starts connecting s to a: 0 connected, kPending, or the error.
int StartConnect(Handle s, const Address& a);
// Waits up to ms for the connect under way: kPending, or its result (0 connected, or the error).
int AwaitSlice(Handle s, int ms);
void NoDelay(Handle s);
Failure FailureOf(int osError);
int TimedOutError();
}  // namespace netsock::os
