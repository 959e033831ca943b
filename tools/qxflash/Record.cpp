#include "Record.h"

#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

#include "Exit.h"
#include "QxVersion.h"

namespace {
const char* KindName(TReason r) {
  switch (r) {
    case TReason::None:
      return "None";
    case TReason::Refused:
      return "Refused";
    case TReason::NoLink:
      return "NoLink";
    case TReason::PortNoSuchPort:
      return "PortNoSuchPort";
    case TReason::PortBusy:
      return "PortBusy";
    case TReason::PortPermission:
      return "PortPermission";
    case TReason::PortGone:
      return "PortGone";
    case TReason::PortOther:
      return "PortOther";
    case TReason::LinkNotOpen:
      return "LinkNotOpen";
    case TReason::LinkSlow:
      return "LinkSlow";
    case TReason::NotBackAfterBoot:
      return "NotBackAfterBoot";
    case TReason::NoBootloader:
      return "NoBootloader";
    case TReason::Protected:
      return "Protected";
    case TReason::ProtectionNoAnswer:
      return "ProtectionNoAnswer";
    case TReason::BlockGivenUp:
      return "BlockGivenUp";
    case TReason::NotAcknowledged:
      return "NotAcknowledged";
    case TReason::CompareFailed:
      return "CompareFailed";
    case TReason::ImageUnusable:
      return "ImageUnusable";
    case TReason::FileUnusable:
      return "FileUnusable";
    case TReason::FileFailed:
      return "FileFailed";
    case TReason::Internal:
      return "Internal";
    case TReason::NoSuchRegion:
      return "NoSuchRegion";
    case TReason::Cancelled:
      return "Cancelled";
  }
  return "Internal";
}

// Every line this tool writes begins so (time and host are its first keys in every version, the
// time as UtcNow writes it) and names the tool; anything else in the file means it is not a
// record, and nothing is appended to it or cut from it.
constexpr std::string_view kRecordBegins = R"({"time":"####-##-##T##:##:##.###Z","host":")";

bool IsRecordLine(std::string_view line) {
  const nlohmann::json j = nlohmann::json::parse(line.begin(), line.end(), nullptr, false);
  if (!j.is_object()) return false;
  const auto tool = j.find("tool");
  return tool != j.end() && *tool == "qxflash";
}

const plat::TJournalKind kRecordKind{
    "a record file of qxflash", "a record line",
    "give --record another name (a new file, or a record file of qxflash)", IsRecordLine,
    kRecordBegins};
}  // namespace

std::string RecordText(const TRecordLine& l) {
  using json = nlohmann::ordered_json;  // the fields in the order a reader expects them
  json j;
  j["time"] = plat::UtcNow();
  j["host"] = plat::HostName();
  j["tool"] = "qxflash";
  j["version"] = QX_VERSION;
  j["revision"] = QX_GIT_REVISION;
  j["command"] = l.command;
  j["port"] = l.port;
  if (l.usb.Known())
    j["usb"] = {{"vendor", l.usb.vendor},
                {"product", l.usb.product},
                {"serial", l.usb.serial},
                {"location", l.usb.location}};
  else
    j["usb"] = nullptr;
  j["image"] = {{"path", l.image ? l.image->path : ""},
                {"size", l.image && l.image->bytes ? l.image->bytes->size() : 0},
                {"sha256", l.image ? l.image->sha256 : ""}};
  const TResult& r = l.run.result;
  j["result"] = r.Ok() ? "ok" : r.reason == TReason::Cancelled ? "stopped" : "failed";
  if (r.Ok())
    j["reason"] = nullptr;
  else
    j["reason"] = {{"kind", KindName(r.reason)}, {"text", r.Text()}};
  j["exit"] = l.run.status;
  j["seconds"] = std::round(l.run.seconds * 1000) / 1000;
  if (l.run.retried >= 0)
    j["retried_blocks"] = l.run.retried;
  else
    j["retried_blocks"] = nullptr;
  j["warnings"] = l.run.warnings;
  // Bytes that are not UTF-8 (a port or file name) are replaced rather than refused.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::unique_ptr<TRecord> TRecord::Open(const std::string& path, Terminal& term) {
  std::string reason;
  bool foreign = false;
  std::unique_ptr<plat::TJournal> j = plat::TJournal::Open(path, reason, &kRecordKind, &foreign);
  if (!j) {
    term.Reason(foreign ? reason : "the record file " + reason);
    return nullptr;
  }
  return std::unique_ptr<TRecord>(new TRecord(std::move(j)));
}

bool TRecord::Write(const TRecordLine& line, Terminal& term) {
  const std::string text = RecordText(line);
  std::lock_guard<std::mutex> hold(lock_);
  if (failed_) return false;
  std::string reason;
  if (journal_->Append(text, reason)) return true;
  failed_ = true;
  term.Reason("the record file " + reason + "; no further device is started");
  return false;
}

bool TRecord::Failed() {
  std::lock_guard<std::mutex> hold(lock_);
  return failed_;
}

TUsbIdentity IdentityOfEntry(const std::string& entry, const std::string& sysRoot) {
  if (entry.rfind("rfc2217://", 0) == 0) return {};
  return UsbIdentityOf(std::filesystem::path(entry).filename().string(), sysRoot);
}
