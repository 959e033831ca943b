// Bringing the analyzer from its application firmware into its bootloader, and the lifetime of
// the link worker that then owns the port. Shared by the window and the command-line flasher.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "DeviceVersions.h"
#include "ports/PortWatch.h"
#include "ports/SameDevice.h"
#include "serial/CommInt.h"

class TTrace;

// Text lines of the application firmware and the boot probe.
inline constexpr std::string_view kStatusRequest = "READSTATUS\r\n";
inline constexpr std::string_view kGoToBoot = "GO_TO_BOOT\r\n";
inline constexpr std::string_view kBootVersionRequest = "00000000500000\r";
inline constexpr std::string_view kApplicationPrefix = "CAN-ANALYZER VER";
inline constexpr std::string_view kBootPrefix = "BOOT VER";

constexpr int kReplyWaitMs = 150;      // a reply later than this counts as no reply
constexpr int kReplyMaxBytes = 200;    // only this much of a reply is looked at
constexpr int kAfterGoToBootMs = 100;  // the firmware's jump into the bootloader
constexpr int kAfterAppCloseMs = 200;
constexpr int kAfterBootOpenMs = 100;
constexpr int kAfterBootCloseMs = 400;
constexpr int kLinkOpenWaitMs = 1200;  // the least wait for the worker's own port to open
// Beyond it the session waits only while the open is still under way (a network port's connect
// and setup, a device server that serves the next client seconds after the last one left).
constexpr int kLinkOpenMaxMs = kLinkOpenWaitMs + kNetOpenMaxMs;
constexpr int kLinkOpenPollMs = 10;
// A USB analyzer drops off the bus as it jumps into its bootloader (the bootloader has its own
// USB stack) and is back once the host has enumerated it again: under 1 s on a PC, up to 3 s
// behind hubs and on busy machines. 5 s leave room and still end soon for one that stays away.
constexpr int kPortReturnMaxMs = 5000;
constexpr int kPortReturnPollMs = 20;  // a look at a name costs one stat (one call on Windows)
// Looking for the device under another name reads every port's USB identity: less often.
constexpr int kPortFollowPollMs = 100;
// The run check: after the run request and the link's close the new firmware is asked for its
// status until it answers. The simulated device answers the first ask (0.15 s: the open and one
// reply wait); away 3 s after the run request it answers 0.45 s into the check (the link's close
// took the rest). A USB analyzer re-enumerates as after the boot order (under 1 s on a PC, up to
// 3 s behind hubs): 5 s cover that and the firmware's own start, and end soon for one that never
// answers.
constexpr int kRunCheckMaxMs = 5000;
constexpr int kRunCheckPauseMs = 50;  // between asks: the firmware may still be starting
constexpr int kCloseAfterPortMs = 500;
constexpr int kCloseAfterFreeMs = 1000;

// The reply line of the bytes one read returned: up to, not including, the first CR or LF.
std::string ReplyLine(const uint8_t* bytes, int n);
// True when the reply line of these bytes begins with prefix, byte for byte.
bool ReplyMatches(const uint8_t* bytes, int n, std::string_view prefix);
// The reply line as kept for the versions: control and non-ASCII bytes left out, cut to
// kVersionLineMax.
std::string PrintableLine(const std::string& line);

// Discard both queues, send the request, wait kReplyWaitMs, read at most kReplyMaxBytes and
// test the reply line; a matching line is kept in *line (PrintableLine) when asked for. Throws
// ECommError when the port fails.
bool AskDevice(TComm& comm, std::string_view request, std::string_view prefix,
               TTrace* trace = nullptr, std::string* line = nullptr);
bool CheckApplication(TComm& comm, TTrace* trace = nullptr, std::string* line = nullptr);
void SendGoToBoot(TComm& comm, TTrace* trace = nullptr);
bool CheckBoot(TComm& comm, TTrace* trace = nullptr, std::string* line = nullptr);

// How a port that went away after the boot order is looked for (where: ports/PortRoots.h).
struct TPortReturnWait {
  std::function<bool()> cancelled;  // the front end wants out: the wait ends at once
};

// What the handshake saw of the port.
struct TBootPort {
  std::string entry;      // where the bootloader was asked: the entry, or the name it came back as
  bool followed = false;  // the device came back under another name (same USB serial or place)
  bool notBack = false;   // gone after the boot order and not back within kPortReturnMaxMs
  // Not back, and the name is another device's now (other: its identity): nothing was sent to it.
  bool taken = false;
  TUsbIdentity other;
  TUsbIdentity usb;  // of the port at its first open, where the system gives it
  // Not back: more than one unit gives the device's serial (candidates names them); nothing was
  // sent to any.
  bool twins = false;
  std::string candidates;
  std::optional<std::vector<TPortRef>> before;  // the ports there just before the boot order
};

// Whether now is the device before: the same USB serial number where both give one, else the
// same USB place and vendor:product. False when either is unknown.
bool SameUsbDevice(const TUsbIdentity& now, const TUsbIdentity& before);
// A device as reasons name it: "serial A1", else "usb 1d50:6018 at 1-4", or "no USB identity".
std::string DeviceWords(const TUsbIdentity& id);
// The port's own name behind entry: "ttyACM0" for /dev/ttyACM0 and for a /dev/serial/by-id link
// that leads to it.
std::string PortNameOf(const std::string& entry);
// The USB identity of the port entry leads to now (none for a network port or a plain UART).
TUsbIdentity IdentityNow(const std::string& entry);

// What a name leads to now, for the device of a run.
enum class THolds {
  Device,    // that device
  NameOnly,  // a port, and nothing tells which device it is (no USB identity): the name is all
  Other,     // another device
  Absent,    // no port
};
// before: the ports there before the device last left (a new identity at the device's place is
// its bootloader's); none: only the very identity at the name is the device.
THolds Holds(const std::string& entry, const TUsbIdentity& device, TUsbIdentity* other = nullptr,
             const std::vector<TPortRef>* before = nullptr);
// What a port whose identity is now is for the device (Holds, with the identity known).
THolds HoldsIdentity(const std::string& entry, const TUsbIdentity& now, const TUsbIdentity& device,
                     TUsbIdentity* other = nullptr, const std::vector<TPortRef>* before = nullptr);
// What the open port is for the device: the identity of the descriptor itself where the system
// tells it (Linux: its device number in sysfs), else the name's (Holds).
THolds HoldsOpened(const TComm& comm, const std::string& entry, const TUsbIdentity& device,
                   TUsbIdentity* other = nullptr, const std::vector<TPortRef>* before = nullptr);
// The candidates of a twin verdict as a reason names them: "ttyACM1 (usb 1d50:6018 at 1-2)".
std::string CandidateWords(const std::vector<TPortRef>& ports);

enum class TReturn { Back, NotBack, Cancelled };
struct TPortReturn {
  TReturn how = TReturn::NotBack;
  std::string entry;   // entry itself, or the other name the same device came back as
  bool taken = false;  // NotBack, and entry leads to another device (other) at the end
  TUsbIdentity other;
  bool twins = false;  // NotBack, and more than one unit gave the device's serial elsewhere
  std::string candidates;
};
// Waits at most maxMs until the port of entry is the device `before` again (looked at, never
// opened), or a port of that device under another name. Without an identity any port under the
// name counts. A name that another device took is not the device: the wait goes on.
TPortReturn WaitForPortReturn(const std::string& entry, const TUsbIdentity& before,
                              const TPortReturnWait& wait, int maxMs,
                              const std::vector<TPortRef>* seenBefore = nullptr);
// The USB identity of entry's port before anything happens to it (none for a network port).
TUsbIdentity IdentityBefore(const std::string& entry);

// What the run check saw.
struct TRunCheck {
  bool answered = false;
  std::string line;    // the application's status line (PrintableLine)
  std::string entry;   // where it answered: entry, or the name the device came back as
  bool taken = false;  // no answer, and entry is another device's (other): nothing was sent to it
  TUsbIdentity other;
  bool twins = false;  // no answer, and more than one unit gave the device's serial (candidates)
  std::string candidates;
};
// Opens entry at 3,000,000 baud and asks the status request until the application answers, at
// most kRunCheckMaxMs; a port that is not there (the device re-enumerating as its firmware
// starts) or that goes away meanwhile is waited for as after the boot order (also under another
// name, by usb); a name that another device holds is never opened. Leaves comm closed. Throws
// ECommError when the port keeps failing otherwise (busy, no permission) at the end of the bound,
// or Cancelled.
TRunCheck CheckRunning(TComm& comm, const std::string& entry, const TUsbIdentity& usb,
                       TTrace* trace = nullptr, const TPortReturnWait& wait = {},
                       const std::vector<TPortRef>* before = nullptr);

// The whole exchange over comm for the port entry: status at 3,000,000 baud, boot order when the
// firmware answered, boot probe at 115200 baud. A port gone after the boot order is waited for
// (see TPortReturnWait), until it stays (a port that flaps); port tells where it came back, or
// that it did not (then false); the device is the one the port held at its first open. Answers
// whether the bootloader answered; what each said of itself goes into *versions when asked for
// (also when the port fails later). Leaves comm closed, also when the port fails (the
// ECommError then passes on). run: the device of the run, known from an earlier attempt (entry
// then is the name it was last on): its identity is kept, and a name that is not that device is
// never opened; the device is looked for as after the boot order.
bool BringIntoBoot(TComm& comm, const std::string& entry, TTrace* trace = nullptr,
                   const TPortReturnWait& wait = {}, TBootPort* port = nullptr,
                   TDeviceVersions* versions = nullptr, const TRunDevice* run = nullptr);
