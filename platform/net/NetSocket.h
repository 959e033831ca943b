// The few socket calls that differ per OS (NetSocket_posix.cpp, NetSocket_win32.cpp), for the
// network port. Sockets are non-blocking. Internal to platform/.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace netsock {
using Handle = intptr_t;
constexpr Handle kNone = -1;

enum class Failure { None, NoSuchHost, Refused, NoAnswer, Cancelled, Other };

// How often a connect asks whether it is to give up.
constexpr int kCancelPollMs = 10;

struct Connected {
  Handle sock = kNone;
  Failure failure = Failure::None;
  int osError = 0;
  std::string osText;  // the system's or the resolver's words for the failure
};

// Resolves host and connects to its port within timeoutMs in all, the name lookup included (it
// runs aside: a resolver that hangs is left to finish on its own); Nagle off (frames are short
// and the device waits for each). cancelled (may be empty) is asked every kCancelPollMs; once it
// answers true the attempt ends with Failure::Cancelled.
Connected Connect(const std::string& host, uint16_t port, int timeoutMs,
                  const std::function<bool()>& cancelled = {});
// > 0: bytes received; 0: nothing waits; -1: the peer closed; -2: failed (osError set).
int Receive(Handle s, void* buf, int n, int& osError);
// >= 0: bytes taken (0: the send buffer is full); -1: failed (osError set).
int Send(Handle s, const void* buf, int n, int& osError);
// Waits up to timeoutMs until s is readable (or writable); true when it is, or has failed.
bool Wait(Handle s, bool forWrite, int timeoutMs);
// Waits up to timeoutMs until s is readable (or has failed) or the wake handle (a TPortWake's,
// or -1 for none) is signalled.
enum class Woken { TimedOut, Socket, Wake };
Woken WaitOrWake(Handle s, intptr_t wake, int timeoutMs);
void ShutdownSend(Handle s);  // no more from us: the peer reads the end after what was sent
void Close(Handle s);
}  // namespace netsock
