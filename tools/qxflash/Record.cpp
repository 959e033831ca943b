#include "Record.h"

#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "Exit.h"
#include "QxVersion.h"
#include "Result.h"
#include "files/Files.h"
#include "files/JournalLook.h"
#include "system/Shown.h"

namespace {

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

TRecordLine RecordOf(const TOptions& o, const char* command, const std::string& port,
                     const TUsbIdentity& usb, const TImage& image, const TDeviceRun& run) {
  return {command, port, usb, &image, run, o.station, o.tags};
}

namespace {
double Millis(double seconds) { return std::round(seconds * 1000) / 1000; }

nlohmann::ordered_json Seconds(const std::optional<double>& s) {
  if (!s) return nullptr;
  return Millis(*s);
}

nlohmann::ordered_json TextOrNull(const std::optional<std::string>& s) {
  if (!s) return nullptr;
  return *s;
}

std::string AbsolutePath(const std::string& path) {
  if (path.empty()) return path;
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::absolute(plat::PathOf(path), ec);
  return ec ? path : plat::Utf8Of(full.lexically_normal());
}
}  // namespace

std::string RecordText(const TRecordLine& l) {
  using json = nlohmann::ordered_json;  // the fields in the order a reader expects them
  json j;
  // The recognition of a record file looks for these three first, in this order.
  j["time"] = plat::UtcNow();
  j["host"] = plat::HostName();
  j["tool"] = "qxflash";
  j["schema"] = kRecordSchema;
  j["version"] = QX_VERSION;
  j["revision"] = QX_GIT_REVISION;
  j["command"] = l.command;
  if (l.station.empty())
    j["station"] = nullptr;
  else
    j["station"] = l.station;
  j["tags"] = json::object();
  for (const auto& [key, value] : l.tags) j["tags"][key] = value;
  j["port"] = l.port;
  if (l.usb.Known())
    j["usb"] = {{"vendor", l.usb.vendor},
                {"product", l.usb.product},
                {"serial", l.usb.serial},
                {"location", l.usb.location}};
  else
    j["usb"] = nullptr;
  j["image"] = {{"path", l.image ? AbsolutePath(l.image->path) : ""},
                {"size", l.image && l.image->bytes ? l.image->bytes->size() : 0},
                {"sha256", l.image ? l.image->sha256 : ""}};
  const TDeviceRun& run = l.run;
  j["firmware_before"] = TextOrNull(run.versions.application);
  j["bootloader"] = TextOrNull(run.versions.bootloader);
  j["firmware_after"] = TextOrNull(run.versions.after);  // null when not checked or no answer
  if (run.leftRunning)
    j["left_running"] = *run.leftRunning;
  else
    j["left_running"] = nullptr;
  const TResult& r = run.result;
  j["result"] = r.Ok() ? "ok" : r.reason == TReason::Cancelled ? "stopped" : "failed";
  if (r.Ok())
    j["reason"] = nullptr;
  else
    j["reason"] = {{"kind", std::string(ReasonRow(r.reason).name)}, {"text", r.Text()}};
  j["exit"] = run.status;
  j["seconds"] = Millis(run.seconds);
  const TRunFigures& f = run.figures;
  j["phases"] = {{"handshake", Seconds(f.handshake)}, {"protection", Seconds(f.protection)},
                 {"write", Seconds(f.write)},         {"read_back", Seconds(f.readBack)},
                 {"compare", Seconds(f.compare)},     {"run_request", Seconds(f.runRequest)},
                 {"close", Seconds(f.close)},         {"run_check", Seconds(f.runCheck)}};
  j["bytes"] = {{"written", f.bytesWritten}, {"read", f.bytesRead}};
  if (f.readBackSha256.empty())
    j["read_back_sha256"] = nullptr;
  else
    j["read_back_sha256"] = f.readBackSha256;
  if (run.retried >= 0)
    j["retried_blocks"] = run.retried;
  else
    j["retried_blocks"] = nullptr;
  j["warnings"] = run.warnings;
  // Bytes that are not UTF-8 (a port or file name) are replaced rather than refused; a device's
  // strings keep no control a terminal would act on for one who looks at the file.
  return plat::JsonShown(j.dump(-1, ' ', false, json::error_handler_t::replace));
}

std::unique_ptr<TRecord> TRecord::Open(const std::string& path, Terminal& term, bool toStdout) {
  if (path.empty() || path == kRecordStdout)
    return std::unique_ptr<TRecord>(new TRecord(nullptr, toStdout || path == kRecordStdout));
  std::string reason;
  bool foreign = false;
  std::unique_ptr<plat::TJournal> j = plat::TJournal::Open(path, reason, &kRecordKind, &foreign);
  if (!j) {
    term.Reason(foreign ? reason : "the record file " + reason);
    return nullptr;
  }
  return std::unique_ptr<TRecord>(new TRecord(std::move(j), toStdout));
}

// The longest station and tags escaped, with room for the rest of a line (paths, reasons).
static_assert(6 * kMaxRecordWords + (size_t{64} << 10) <= plat::kJournalLineMost);

bool TRecord::Write(const TRecordLine& line, Terminal& term) {
  const std::string text = RecordText(line);
  std::lock_guard<std::mutex> hold(lock_);
  // stdout as the log lines are: a reader that went away changes nothing of the run.
  if (toStdout_) Terminal::RecordLine(text);
  if (!journal_ || failed_) return !failed_;
  std::string reason;
  // A line the next open could not take as a record's: kept out of the file.
  if (text.size() > plat::kJournalLineMost)
    reason = "cannot take a line of " + std::to_string(text.size() >> 10) + " KiB";
  else if (journal_->Append(text, reason))
    return true;
  failed_ = true;
  term.Reason("the record file " + reason + "; no further device is started");
  return false;
}

bool TRecord::Failed() {
  std::lock_guard<std::mutex> hold(lock_);
  return failed_;
}
