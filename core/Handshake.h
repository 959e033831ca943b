// Bringing the analyzer from its application firmware into its bootloader, and the lifetime of
// the link worker that then owns the port. Shared by the window and the command-line flasher.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "DeviceVersions.h"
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

// The whole exchange over comm for the port entry: status at 3,000,000 baud, boot order when the
// firmware answered, boot probe at 115200 baud. Answers whether the bootloader answered; what
// each said of itself goes into *versions when asked for (also when the port fails later). Leaves
// comm closed, also when the port fails (the ECommError then passes on).
bool BringIntoBoot(TComm& comm, const std::string& entry, TTrace* trace = nullptr,
                   TDeviceVersions* versions = nullptr);
