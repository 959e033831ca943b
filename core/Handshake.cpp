#include "Handshake.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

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

// entry with its port's name replaced; empty when entry is not in the folder of the port names
// (a by-id link keeps its own name when the device comes back).
std::string Renamed(const std::string& entry, const std::string& name, const std::string& devRoot) {
  const size_t cut = entry.find_last_of("/\\");
  if (cut == std::string::npos) return name;
  if (entry.rfind("\\\\.\\", 0) == 0) return entry.substr(0, cut + 1) + name;
  std::error_code ec;
  const std::filesystem::path folder(entry.substr(0, cut + 1));
  if (!std::filesystem::equivalent(folder, devRoot.empty() ? "/dev" : devRoot, ec)) return {};
  return entry.substr(0, cut + 1) + name;
}

// A bootloader may enumerate with a product id of its own: the serial number or the socket tells.
bool SameDevice(const TUsbIdentity& a, const TUsbIdentity& b) {
  if (!a.Known() || !b.Known()) return false;
  return (!a.serial.empty() && a.serial == b.serial) ||
         (!a.location.empty() && a.location == b.location);
}

// The entry under which the device `before` is present now under another name, or empty.
std::string Followed(const std::string& entry, const TUsbIdentity& before,
                     const TPortReturnWait& wait) {
  const std::string own = NameOf(entry);
  for (const TPresentPort& p : PresentPorts(wait.devRoot)) {
    if (p.name == own || !SameDevice(UsbIdentityOf(p.name, wait.sysRoot), before)) continue;
    std::string renamed = Renamed(entry, p.name, wait.devRoot);
    if (!renamed.empty()) return renamed;
  }
  return {};
}

bool Cancelled(const TPortReturnWait& wait) { return wait.cancelled && wait.cancelled(); }
}  // namespace

TUsbIdentity IdentityBefore(const std::string& entry, const TPortReturnWait& wait) {
  if (IsNetPort(entry)) return {};
  return UsbIdentityOf(NameOf(entry), wait.sysRoot);
}

TPortReturn WaitForPortReturn(const std::string& entry, const TUsbIdentity& before,
                              const TPortReturnWait& wait, int maxMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(maxMs);
  auto nextFollow = Clock::now();
  for (;;) {
    if (Cancelled(wait)) return {TReturn::Cancelled, entry};
    if (PortNodePresent(DevicePath(entry))) return {TReturn::Back, entry};
    if (before.Known() && Clock::now() >= nextFollow) {
      const std::string other = Followed(entry, before, wait);
      if (!other.empty()) return {TReturn::Back, other};
      nextFollow = Clock::now() + std::chrono::milliseconds(kPortFollowPollMs);
    }
    if (Clock::now() >= deadline) return {TReturn::NotBack, entry};
    plat::Sleep(kPortReturnPollMs);
  }
}

namespace {
// The reopen after the boot order: a port that is not there is waited for, bounded, and opened
// where it came back. A name that has just come back may still refuse the open for a moment
// (the driver not bound yet, udev not done with its group): tried again within the bound.
void ReopenAfterBoot(TComm& comm, const std::string& entry, const TPortReturnWait& wait,
                     TBootPort& port) {
  try {
    comm.Open();
    return;
  } catch (const ECommError& e) {
    if (e.kind() != ECommError::Kind::NoSuchPort || IsNetPort(entry)) throw;
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(kPortReturnMaxMs);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const TPortReturn back = WaitForPortReturn(
        port.entry, port.usb, wait, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (back.how == TReturn::Cancelled)
      throw ECommError(ECommError::Kind::Cancelled, 0, "stopped by the user");
    if (back.how == TReturn::NotBack) {
      port.notBack = true;
      return;
    }
    if (back.entry != port.entry) {
      port.entry = back.entry;
      port.followed = true;
    }
    comm.DeviceName = DevicePath(port.entry);
    try {
      comm.Open();
      return;
    } catch (const ECommError& e) {
      const bool settling = e.kind() == ECommError::Kind::NoSuchPort ||
                            e.kind() == ECommError::Kind::PermissionDenied;
      if (!settling || Clock::now() >= deadline) throw;
    }
    plat::Sleep(kPortReturnPollMs);
  }
}
}  // namespace

TRunCheck CheckRunning(TComm& comm, const std::string& entry, const TUsbIdentity& usb,
                       TTrace* trace, const TPortReturnWait& wait) {
  TRunCheck seen;
  seen.entry = entry;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kRunCheckMaxMs);
  auto left = [&] {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<int64_t>(ms.count(), 0));
  };
  comm.BaudRate = br3000000;
  for (;;) {
    if (Cancelled(wait)) throw ECommError(ECommError::Kind::Cancelled, 0, "stopped by the user");
    comm.DeviceName = DevicePath(seen.entry);
    try {
      comm.Open();
      do {
        if (CheckApplication(comm, trace, &seen.line)) {
          seen.answered = true;
          comm.Close();
          return seen;
        }
        if (Cancelled(wait))
          throw ECommError(ECommError::Kind::Cancelled, 0, "stopped by the user");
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
        if (e.kind() == K::NoSuchPort || e.kind() == K::Gone) return seen;  // never back
        throw;
      }
      if (e.kind() == K::NoSuchPort || e.kind() == K::Gone) {
        const TPortReturn back = WaitForPortReturn(seen.entry, usb, wait, left());
        if (back.how == TReturn::Cancelled)
          throw ECommError(K::Cancelled, 0, "stopped by the user");
        if (back.how == TReturn::NotBack) return seen;
        seen.entry = back.entry;
      } else {
        plat::Sleep(kPortReturnPollMs);
      }
    }
  }
}

bool BringIntoBoot(TComm& comm, const std::string& entry, TTrace* trace,
                   const TPortReturnWait& wait, TBootPort* port, TDeviceVersions* versions) {
  TDeviceVersions unasked;
  TDeviceVersions& said = versions ? *versions : unasked;
  said = {};
  std::string line;
  TBootPort own;
  TBootPort& seen = port ? *port : own;
  seen = {};
  seen.entry = entry;
  seen.usb = IdentityBefore(entry, wait);
  comm.DeviceName = DevicePath(entry);
  comm.BaudRate = br3000000;
  try {
    comm.Open();
    said.asked = true;
    bool bootOrdered = false;
    if (CheckApplication(comm, trace, &line)) {
      said.application = line;
      SendGoToBoot(comm, trace);
      bootOrdered = true;
      plat::Sleep(kAfterGoToBootMs);
    }
    comm.Close();  // the device may be gone already: the close does not mind
    plat::Sleep(kAfterAppCloseMs);
    comm.BaudRate = br115200;
    if (bootOrdered) {
      ReopenAfterBoot(comm, entry, wait, seen);
      if (seen.notBack) return false;
    } else {
      comm.Open();
    }
    plat::Sleep(kAfterBootOpenMs);
    bool inBoot = CheckBoot(comm, trace, &line);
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
