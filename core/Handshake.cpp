#include "Handshake.h"

#include <algorithm>

#include "Trace.h"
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

bool BringIntoBoot(TComm& comm, const std::string& entry, TTrace* trace,
                   TDeviceVersions* versions) {
  comm.DeviceName = DevicePath(entry);
  comm.BaudRate = br3000000;
  TDeviceVersions unasked;
  TDeviceVersions& seen = versions ? *versions : unasked;
  seen = {};
  std::string line;
  try {
    comm.Open();
    seen.asked = true;
    if (CheckApplication(comm, trace, &line)) {
      seen.application = line;
      SendGoToBoot(comm, trace);
      plat::Sleep(kAfterGoToBootMs);
    }
    comm.Close();
    plat::Sleep(kAfterAppCloseMs);
    comm.BaudRate = br115200;
    comm.Open();
    plat::Sleep(kAfterBootOpenMs);
    bool inBoot = CheckBoot(comm, trace, &line);
    if (inBoot) seen.bootloader = line;
    comm.Close();
    plat::Sleep(kAfterBootCloseMs);
    return inBoot;
  } catch (...) {
    // A port left open here would make the next attempt fail at its open.
    comm.Close();
    throw;
  }
}
