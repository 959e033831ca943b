// The connect over the resolved addresses, one place for every OS: the name lookup runs aside
// under the same deadline, each address is tried in turn until one answers or time runs out.
#include <chrono>

#include "net/Aside.h"
#include "net/NetSocketOs.h"
#include "comm/CommError.h"
#include "system/Deadline.h"

using plat::MsLeft;

namespace netsock {
namespace {
constexpr int kCancelledConnect = -1;

// Waits until s has connected or failed, up to deadline, asking cancelled between slices.
// Answers the connect's error (0: connected), the system's time-out, or kCancelledConnect.
int AwaitConnect(Handle s, std::chrono::steady_clock::time_point deadline,
                 const std::function<bool()>& cancelled) {
  for (;;) {
    if (cancelled && cancelled()) return kCancelledConnect;
    const int left = MsLeft(deadline);
    if (left == 0) return os::TimedOutError();
    const int r = os::AwaitSlice(s, left < kCancelPollMs ? left : kCancelPollMs);
    if (r != os::kPending) return r;
  }
}
}  // namespace

Connected Connect(const std::string& host, uint16_t port, int timeoutMs,
                  const std::function<bool()>& cancelled) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  Connected c;
  int startError = 0;
  if (!os::Start(startError)) {
    c.failure = Failure::Other;
    c.osError = startError;
    c.osText = CommOsText(startError);
    return c;
  }
  os::Lookup lookup;
  const TAside looked =
      RunAside<os::Lookup>([host, port] { return os::Resolve(host, port); }, [](os::Lookup&) {},
                           deadline, cancelled, kCancelPollMs, lookup);
  if (looked != TAside::Done) {
    c.failure = looked == TAside::Cancelled ? Failure::Cancelled : Failure::NoAnswer;
    c.osError = looked == TAside::Cancelled ? 0 : os::TimedOutError();
    c.osText = c.osError ? CommOsText(c.osError) : std::string();
    return c;
  }
  if (lookup.failure != Failure::None) {
    c.failure = lookup.failure;
    c.osError = lookup.osError;
    c.osText = lookup.osText;
    return c;
  }
  c.failure = Failure::Other;
  for (const os::Address& a : lookup.found) {
    int err = 0;
    const Handle s = os::OpenFor(a, err);
    if (s == kNone) {
      c.osError = err;
      continue;
    }
    err = os::StartConnect(s, a);
    if (err == os::kPending) err = AwaitConnect(s, deadline, cancelled);
    if (err == 0) {
      os::NoDelay(s);
      c.sock = s;
      c.failure = Failure::None;
      c.osError = 0;
      break;
    }
    Close(s);
    if (err == kCancelledConnect) {
      c.failure = Failure::Cancelled;
      c.osError = 0;
      break;
    }
    c.failure = os::FailureOf(err);
    c.osError = err;
    if (MsLeft(deadline) == 0) break;
  }
  if (c.sock == kNone && c.osError) c.osText = CommOsText(c.osError);
  return c;
}
}  // namespace netsock
