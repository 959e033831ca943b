#include "Handshake.h"

#include <algorithm>
#include <chrono>

#include "Trace.h"
#include "ports/PortNode.h"
#include "ports/PortProbe.h"
#include "system/Sleep.h"

std::string ReplyLine(const uint8_t* bytes, int n) {
  const uint8_t* end = bytes + std::max(n, 0);
  const uint8_t* stop = std::find_if(bytes, end, [](uint8_t c) { return c == '\r' || c == '\n'; });
  return std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(stop - bytes));
}

bool ReplyMatches(const uint8_t* bytes, int n, std::string_view prefix) {
  std::string line = ReplyLine(bytes, std::min(n, kReplyMaxBytes));
  return line.size() >= prefix.size() && std::string_view(line).substr(0, prefix.size()) == prefix;
}

std::string PrintableLine(const std::string& line) {
  std::string kept;
  for (char c : line)
    if (c >= 0x20 && c < 0x7F && kept.size() < kVersionLineMax) kept += c;
  return kept;
}

bool AskDevice(TComm& comm, std::string_view request, std::string_view prefix, TTrace* trace,
               std::string* line) {
  comm.PurgeOut();
  comm.PurgeIn();
  TracedWrite(comm, trace, request.data(), static_cast<int>(request.size()));
  plat::Sleep(kReplyWaitMs);
  if (comm.InQueCount() < 1) return false;
  uint8_t reply[kReplyMaxBytes];
  int n = TracedRead(comm, trace, reply, kReplyMaxBytes);
  if (!ReplyMatches(reply, n, prefix)) return false;
  if (line) *line = PrintableLine(ReplyLine(reply, n));
  return true;
}

bool CheckApplication(TComm& comm, TTrace* trace, std::string* line) {
  return AskDevice(comm, kStatusRequest, kApplicationPrefix, trace, line);
}

void SendGoToBoot(TComm& comm, TTrace* trace) {
  comm.PurgeOut();
  comm.PurgeIn();
  TracedWrite(comm, trace, kGoToBoot.data(), static_cast<int>(kGoToBoot.size()));
}

bool CheckBoot(TComm& comm, TTrace* trace, std::string* line) {
  return AskDevice(comm, kBootVersionRequest, kBootPrefix, trace, line);
}

namespace {
using Clock = std::chrono::steady_clock;

// The port's own name in an entry ("ttyACM0" of "/dev/ttyACM0").
std::string NameOf(const std::string& entry) {
  const size_t cut = entry.find_last_of("/\\");
  return cut == std::string::npos ? entry : entry.substr(cut + 1);
}

// Where the device `before` is present now under another name: its entry, or none; twins when
// more than one unit gives its serial and nothing else tells which is the device.
struct TFollowed {
  std::string entry;
  std::vector<TPortRef> twins;
};
TFollowed Followed(const std::string& entry, const TUsbIdentity& before,
                   const std::vector<TPortRef>* seenBefore) {
  const std::string own = PortNameOf(entry);
  const std::vector<TPortRef> now = PortsNow();
  TFollowed found;
  for (const TPortRef& p : now) {
    if (p.name == own) continue;
    switch (SameDevice(CaseOf(p, before, false, now, seenBefore))) {
      case TSame::Device:
        found.entry = RenamedEntry(entry, p.name);
        found.twins.clear();
        return found;
      case TSame::Twins:
        found.twins.push_back(p);
        break;
      default:
        break;
    }
  }
  if (found.twins.empty()) return found;
  // The candidates are every unit with the serial: the new port and those already there.
  std::vector<TPortRef> all;
  for (const TPortRef& p : now)
    if (p.name != own && p.usb.serial == before.serial) all.push_back(p);
  found.twins = all;
  return found;
}

const std::vector<TPortRef>* Seen(const std::optional<std::vector<TPortRef>>& before) {
  return before ? &*before : nullptr;
}

bool Cancelled(const TPortReturnWait& wait) { return wait.cancelled && wait.cancelled(); }

int MsLeft(Clock::time_point deadline) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<int64_t>(ms.count(), 0));
}

// The name leads to the run's device, or to a port that nothing tells apart.
bool Usable(THolds h) { return h == THolds::Device || h == THolds::NameOnly; }
}  // namespace

bool SameUsbDevice(const TUsbIdentity& now, const TUsbIdentity& before) {
  if (!now.Known() || !before.Known()) return false;
  // A bootloader may give no serial number of its own: then the socket and the ids tell.
  if (!now.serial.empty() && !before.serial.empty()) return now.serial == before.serial;
  return !now.location.empty() && now.location == before.location && now.vendor == before.vendor &&
         now.product == before.product;
}

std::string DeviceWords(const TUsbIdentity& id) {
  if (!id.Known()) return "no USB identity";
  if (!id.serial.empty()) return "serial " + id.serial;
  return "usb " + id.vendor + ":" + id.product + (id.location.empty() ? "" : " at " + id.location);
}

std::string PortNameOf(const std::string& entry) {
  const std::string own = NameOf(entry);
  if (IsNetPort(entry) || InPortFolder(entry)) return own;
  // A link elsewhere (/dev/serial/by-id/...): the port's name with the same device behind it.
  const std::string device = PortNodeDevice(DevicePath(entry));
  if (device.empty()) return own;
  for (const TPresentPort& p : PresentPorts())
    if (p.device == device) return p.name;
  return own;
}

TUsbIdentity IdentityNow(const std::string& entry) {
  if (IsNetPort(entry)) return {};
  return UsbIdentityOf(PortNameOf(entry));
}

THolds Holds(const std::string& entry, const TUsbIdentity& device, TUsbIdentity* other,
             const std::vector<TPortRef>* before) {
  if (IsNetPort(entry)) return THolds::NameOnly;
  if (!PortNodePresent(DevicePath(entry))) return THolds::Absent;
  if (!device.Known()) return THolds::NameOnly;
  return HoldsIdentity(entry, IdentityNow(entry), device, other, before);
}

THolds HoldsIdentity(const std::string& entry, const TUsbIdentity& now, const TUsbIdentity& device,
                     TUsbIdentity* other, const std::vector<TPortRef>* before) {
  if (!device.Known()) return THolds::NameOnly;
  const TPortRef port{entry, PortNameOf(entry), {}, now};
  if (SameIdentity(port.usb, device)) return THolds::Device;
  const TSame same = SameDevice(CaseOf(port, device, true, PortsNow(), before));
  if (same == TSame::Device) return THolds::Device;
  if (other) *other = port.usb;
  return THolds::Other;
}

THolds HoldsOpened(const TComm& comm, const std::string& entry, const TUsbIdentity& device,
                   TUsbIdentity* other, const std::vector<TPortRef>* before) {
  if (IsNetPort(entry)) return THolds::NameOnly;
  const TUsbIdentity opened = UsbIdentityOfNode(comm.OpenedNode());
  if (!opened.Known()) return Holds(entry, device, other, before);
  return HoldsIdentity(entry, opened, device, other, before);
}

std::string CandidateWords(const std::vector<TPortRef>& ports) {
  std::string words;
  for (const TPortRef& p : ports) {
    if (!words.empty()) words += ", ";
    const TUsbIdentity& u = p.usb;
    words += p.name + " (usb " + u.vendor + ":" + u.product +
             (u.location.empty() ? "" : " at " + u.location) + ")";
  }
  return words;
}

TUsbIdentity IdentityBefore(const std::string& entry) { return IdentityNow(entry); }

TPortReturn WaitForPortReturn(const std::string& entry, const TUsbIdentity& before,
                              const TPortReturnWait& wait, int maxMs,
                              const std::vector<TPortRef>* seenBefore) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(maxMs);
  auto nextFollow = Clock::now();
  TPortReturn seen;
  seen.entry = entry;
  for (;;) {
    TPortReturn now;
    now.entry = entry;
    if (Cancelled(wait)) {
      now.how = TReturn::Cancelled;
      return now;
    }
    now.how = TReturn::Back;
    TUsbIdentity other;
    const THolds h = Holds(entry, before, &other, seenBefore);
    if (Usable(h)) return now;
    seen.taken = h == THolds::Other;
    seen.other = seen.taken ? other : TUsbIdentity{};
    if (before.Known() && Clock::now() >= nextFollow) {
      // Twins are no answer yet: the device may still come back at its own place, which tells.
      const TFollowed elsewhere = Followed(entry, before, seenBefore);
      if (!elsewhere.entry.empty()) {
        now.entry = elsewhere.entry;
        return now;
      }
      seen.twins = !elsewhere.twins.empty();
      seen.candidates = CandidateWords(elsewhere.twins);
      nextFollow = Clock::now() + std::chrono::milliseconds(kPortFollowPollMs);
    }
    if (Clock::now() >= deadline) return seen;
    plat::Sleep(kPortReturnPollMs);
  }
}

namespace {
ECommError Stopped() { return ECommError(ECommError::Kind::Cancelled, 0, "stopped by the user"); }

// The reopen after the boot order: a port that is not there, or whose name another device took
// meanwhile, is waited for, bounded, and opened where the device came back. A name that has
// just come back may still refuse the open for a moment (the driver not bound yet, udev not done
// with its group): tried again within the bound.
void ReopenAfterBoot(TComm& comm, const TPortReturnWait& wait, TBootPort& port,
                     Clock::time_point deadline, bool looked) {
  if (!looked) {  // a network port, a port served in this process: nothing to look at
    comm.Open();
    return;
  }
  for (;;) {
    const TPortReturn back =
        WaitForPortReturn(port.entry, port.usb, wait, MsLeft(deadline), Seen(port.before));
    if (back.how == TReturn::Cancelled) throw Stopped();
    if (back.how == TReturn::NotBack) {
      port.notBack = true;
      port.taken = back.taken;
      port.other = back.other;
      port.twins = back.twins;
      port.candidates = back.candidates;
      return;
    }
    if (back.entry != port.entry) {
      port.entry = back.entry;
      port.followed = true;
    }
    comm.DeviceName = DevicePath(port.entry);
    try {
      comm.Open();
      // The name may have changed hands between the look and the open: nothing goes to another
      // device.
      if (HoldsOpened(comm, port.entry, port.usb, nullptr, Seen(port.before)) != THolds::Other)
        return;
      comm.Close();
    } catch (const ECommError& e) {
      const bool settling = e.kind() == ECommError::Kind::NoSuchPort ||
                            e.kind() == ECommError::Kind::PermissionDenied;
      if (!settling || Clock::now() >= deadline) throw;
    }
    plat::Sleep(kPortReturnPollMs);
  }
}

bool Away(const ECommError& e) {
  return e.kind() == ECommError::Kind::Gone || e.kind() == ECommError::Kind::NoSuchPort;
}
}  // namespace

TRunCheck CheckRunning(TComm& comm, const std::string& entry, const TUsbIdentity& usb,
                       TTrace* trace, const TPortReturnWait& wait,
                       const std::vector<TPortRef>* before) {
  TRunCheck seen;
  seen.entry = entry;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kRunCheckMaxMs);
  auto left = [&] { return MsLeft(deadline); };
  // The device looked for under any name for what is left of the bound: false when it is not
  // back (seen then says whether another device holds its name).
  auto comesBack = [&] {
    const TPortReturn back = WaitForPortReturn(seen.entry, usb, wait, left(), before);
    if (back.how == TReturn::Cancelled) throw Stopped();
    if (back.how == TReturn::NotBack) {
      seen.taken = back.taken;
      seen.other = back.other;
      seen.twins = back.twins;
      seen.candidates = back.candidates;
      return false;
    }
    seen.entry = back.entry;
    return true;
  };
  comm.BaudRate = br3000000;
  for (;;) {
    if (Cancelled(wait)) throw Stopped();
    // A name another device holds now is never opened: the device is looked for under any name.
    if (usb.Known() && !IsNetPort(seen.entry) &&
        Holds(seen.entry, usb, nullptr, before) == THolds::Other) {
      if (!comesBack()) return seen;
    }
    comm.DeviceName = DevicePath(seen.entry);
    try {
      comm.Open();
      if (usb.Known() && !IsNetPort(seen.entry) &&
          HoldsOpened(comm, seen.entry, usb, nullptr, before) == THolds::Other) {
        comm.Close();  // taken between the look and the open
        continue;
      }
      do {
        if (CheckApplication(comm, trace, &seen.line)) {
          seen.answered = true;
          comm.Close();
          return seen;
        }
        if (Cancelled(wait)) throw Stopped();
        plat::Sleep(kRunCheckPauseMs);
      } while (left() > 0);
      comm.Close();
      return seen;
    } catch (const ECommError& e) {
      comm.Close();
      using K = ECommError::Kind;
      // Away (re-enumerating), gone under the asks, or just back and not ready (the driver not
      // bound, udev not done, a modem prober on the new port): tried again within the bound.
      const bool settling = e.kind() == K::NoSuchPort || e.kind() == K::Gone ||
                            e.kind() == K::PermissionDenied || e.kind() == K::Busy;
      if (e.kind() == K::Cancelled) throw;
      if (!settling || IsNetPort(seen.entry)) {
        if (!settling || left() == 0) throw;
        plat::Sleep(kPortReturnPollMs);
        continue;
      }
      if (left() == 0) {
        if (Away(e)) return seen;  // never back
        throw;
      }
      if (Away(e)) {
        if (!comesBack()) return seen;
      } else {
        plat::Sleep(kPortReturnPollMs);
      }
    }
  }
}

bool BringIntoBoot(TComm& comm, const std::string& entry, TTrace* trace,
                   const TPortReturnWait& wait, TBootPort* port, TDeviceVersions* versions,
                   const TRunDevice* run) {
  TDeviceVersions unasked;
  TDeviceVersions& said = versions ? *versions : unasked;
  said = {};
  std::string line;
  TBootPort own;
  TBootPort& seen = port ? *port : own;
  seen = {};
  seen.entry = entry;
  if (run) {
    // A later attempt of the run: the device is who it was at the run's first open.
    seen.usb = run->usb;
    seen.before = run->before;
  } else {
    seen.usb = IdentityBefore(entry);
  }
  const bool known = seen.usb.Known() && !IsNetPort(entry);
  auto notBack = [&](const TPortReturn& back) {
    seen.notBack = true;
    seen.taken = back.taken;
    seen.other = back.other;
    seen.twins = back.twins;
    seen.candidates = back.candidates;
    return false;
  };
  if (run && known && Holds(entry, seen.usb, nullptr, Seen(seen.before)) != THolds::Device) {
    // The name it was last on is not the device now: never opened; the device looked for.
    const TPortReturn back =
        WaitForPortReturn(entry, seen.usb, wait, kPortReturnMaxMs, Seen(seen.before));
    if (back.how == TReturn::Cancelled) throw Stopped();
    if (back.how == TReturn::NotBack) return notBack(back);
    seen.followed = back.entry != entry;
    seen.entry = back.entry;
  }
  // A port whose name the system shows (not a network port, not one served in this process).
  const bool looked = !IsNetPort(seen.entry) && PortNodePresent(DevicePath(seen.entry));
  // The name may change hands between the look and the open: what was opened is looked at
  // before the first byte, and closed unused when it is another device.
  auto openedOther = [&] {
    if (!known || !looked) return false;
    TUsbIdentity other;
    if (HoldsOpened(comm, seen.entry, seen.usb, &other, Seen(seen.before)) != THolds::Other)
      return false;
    comm.Close();
    TPortReturn back;
    back.taken = true;
    back.other = other;
    notBack(back);
    return true;
  };
  comm.DeviceName = DevicePath(seen.entry);
  comm.BaudRate = br3000000;
  try {
    comm.Open();
    if (!run && !IsNetPort(entry)) {
      // The run's device is what was opened: the descriptor's identity where the system tells
      // it, the name's otherwise.
      const TUsbIdentity opened = UsbIdentityOfNode(comm.OpenedNode());
      if (opened.Known()) seen.usb = opened;
    }
    if (openedOther()) return false;
    said.asked = true;
    bool bootOrdered = false;
    if (CheckApplication(comm, trace, &line)) {
      said.application = line;
      // What is there before the device leaves: a port there now is never the device coming
      // back.
      if (looked) {
        seen.before = PortsNow();
        std::erase_if(*seen.before,
                      [own = PortNameOf(seen.entry)](const TPortRef& p) { return p.name == own; });
      }
      SendGoToBoot(comm, trace);
      bootOrdered = true;
      plat::Sleep(kAfterGoToBootMs);
    }
    comm.Close();  // the device may be gone already: the close does not mind
    plat::Sleep(kAfterAppCloseMs);
    comm.BaudRate = br115200;
    bool inBoot = false;
    // A port that flaps (back for a moment, away again) is waited for until it stays: the wait
    // ends with the bootloader answering, or at its bound. A device found in its bootloader is
    // reopened the same way: the name may have changed hands since the first open.
    const auto deadline = Clock::now() + std::chrono::milliseconds(kPortReturnMaxMs);
    for (;;) {
      ReopenAfterBoot(comm, wait, seen, deadline, looked);
      if (seen.notBack) return false;
      plat::Sleep(kAfterBootOpenMs);
      bool gone = false;
      try {
        inBoot = CheckBoot(comm, trace, &line);
      } catch (const ECommError& e) {
        if (!Away(e) || !looked || Clock::now() >= deadline) throw;
        gone = true;
      }
      if (!inBoot && !gone && looked && bootOrdered)
        gone = !Usable(Holds(seen.entry, seen.usb, nullptr, Seen(seen.before)));
      if (!gone) break;
      comm.Close();
      if (Clock::now() >= deadline) {
        seen.notBack = true;
        return false;
      }
    }
    if (inBoot) said.bootloader = line;
    comm.Close();
    plat::Sleep(kAfterBootCloseMs);
    return inBoot;
  } catch (...) {
    // A port left open here would make the next attempt fail at its open.
    comm.Close();
    throw;
  }
}
