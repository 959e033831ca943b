#include "Report.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#else
#include <sys/stat.h>
#endif

#include "CliObserver.h"
#include "CommandTable.h"
#include "Exit.h"
#include "Stop.h"
#include "Terminal.h"
#include "files/Files.h"
#include "system/Shown.h"

namespace {
using json = nlohmann::json;

constexpr size_t kSkippedNamed = 20;  // skipped lines named one by one; beyond, only counted
constexpr size_t kSlowestShown = 3;
constexpr double kP95 = 0.95;
// No run of this tool lasts a day: more, or less than nothing, is a broken line, not a figure.
constexpr double kSecondsMost = 86400;
// A longer line is no record line: it is passed over, not kept.
constexpr size_t kLineMost = size_t(1) << 20;
constexpr size_t kReadPiece = 65536;

// The phases of a version 2 line, in the record's order, with the total first. Lines written
// before the run request and the close had phases of their own leave those two out.
const char* const kPhases[] = {"handshake", "protection",  "write",     "read_back",
                               "compare",   "run_request", "run_check", "close"};
constexpr size_t kPhaseCount = std::size(kPhases);

// One line's run, only while the line is taken.
struct TRun {
  std::string time;    // as the record writes it
  std::string serial;  // empty: the line names no USB serial
  std::string port;
  std::string sha256;
  std::string image;   // the image file's name
  std::string result;  // "ok", "failed", "stopped"
  std::string kind;    // a failure's reason kind
  // Only when a grouping asks for them: "=" and the station, the tags ("=lot=L1 op=ann"), one
  // tag's value; "" where the line has none.
  std::string station, tags;
  uint32_t device = 0;  // with a serial: its number among the serials of the report
  std::optional<double> seconds;
  std::optional<double> phases[kPhaseCount];
};

enum class TLineIs { Run, NotRecord, Cut, Invalid };

// What the runs are grouped by: the image (its SHA-256), the station, the tags as a whole or
// one tag's value, the day (UTC).
enum class TBy { Image, Station, Tags, Tag, Day };
struct TGroupBy {
  TBy by = TBy::Image;
  std::string tagKey;  // TBy::Tag
};

bool ByOf(const std::string& text, TGroupBy& g) {
  g = {};
  if (text.empty() || text == "image") return true;
  if (text == "station") g.by = TBy::Station;
  if (text == "tag") g.by = TBy::Tags;
  if (text == "day") g.by = TBy::Day;
  if (text.rfind("tag:", 0) == 0 && text.size() > 4) {
    g.tagKey = text.substr(4);
    g.by = TBy::Tag;
    for (char c : g.tagKey)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  }
  return g.by != TBy::Image;
}

// The fields a line is read for beyond the figures: only what a grouping needs.
struct TWant {
  bool station = false;
  bool tags = false;
  std::string tagKey;  // with tags: one tag's value; empty: all of them
};

bool Digits(const std::string& s, size_t at, size_t n, int lo, int hi, int& v) {
  if (at + n > s.size()) return false;
  v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  return v >= lo && v <= hi;
}

// A number of seconds: absent, or a number a run can take. False: a number no run takes.
bool SecondsOf(const json& j, const char* key, std::optional<double>& v) {
  const auto it = j.find(key);
  v.reset();
  if (it == j.end() || !it->is_number()) return true;
  const double d = it->get<double>();
  if (!std::isfinite(d) || d < 0 || d > kSecondsMost) return false;
  v = d;
  return true;
}

std::string Text(const json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The line with the numbers JSON cannot hold (NaN, Infinity as some writers put them; a number
// beyond a double, 1e999999) written as -1: what a run never takes, so that the line is known as
// invalid rather than cut. Empty when the line has none.
std::string WithoutNonNumbers(const std::string& line) {
  std::string out;
  bool inString = false, changed = false;
  for (size_t i = 0; i < line.size();) {
    const char c = line[i];
    if (inString) {
      out += c;
      if (c == '\\' && i + 1 < line.size()) out += line[++i];
      if (c == '"') inString = false;
      ++i;
      continue;
    }
    if (c == '"') inString = true;
    const auto word = [&](const char* w) { return line.compare(i, std::strlen(w), w) == 0; };
    size_t skip = 0;
    for (const char* w : {"-Infinity", "Infinity", "-NaN", "NaN"})
      if (!skip && word(w)) skip = std::strlen(w);
    if (!skip && (c == '-' || (c >= '0' && c <= '9'))) {
      size_t end = i + 1;
      while (end < line.size() && std::strchr("0123456789.eE+-", line[end])) ++end;
      const std::string number = line.substr(i, end - i);
      if (!std::isfinite(std::strtod(number.c_str(), nullptr)))
        skip = end - i;
      else {
        out += number;
        i = end;
        continue;
      }
    }
    if (skip) {
      out += "-1";
      i += skip;
      changed = true;
      continue;
    }
    out += c;
    ++i;
  }
  return changed ? out : std::string();
}

// A line this tool wrote, in any version: an object naming the tool, a time as the record
// writes it, and one of the three results. Cut lines and other files' lines are none; a line of
// this tool whose seconds are no number a run takes is invalid.
TLineIs RunOf(const json& j, TRun& r, const TWant& want) {
  if (!j.is_object() || Text(j, "tool") != "qxflash") return TLineIs::NotRecord;
  r.time = Text(j, "time");
  std::string normal;
  if (!RecordTime(r.time, normal) || normal != r.time) return TLineIs::NotRecord;
  r.result = Text(j, "result");
  if (r.result != "ok" && r.result != "failed" && r.result != "stopped") return TLineIs::NotRecord;
  r.serial.clear();
  if (const auto usb = j.find("usb"); usb != j.end() && usb->is_object())
    r.serial = Text(*usb, "serial");
  r.port = Text(j, "port");
  r.sha256.clear();
  r.image.clear();
  if (const auto image = j.find("image"); image != j.end() && image->is_object()) {
    r.sha256 = Text(*image, "sha256");
    r.image = plat::Utf8Of(plat::PathOf(Text(*image, "path")).filename());
  }
  r.kind.clear();
  if (const auto reason = j.find("reason"); reason != j.end() && reason->is_object())
    r.kind = Text(*reason, "kind");
  if (r.result == "failed" && r.kind.empty()) r.kind = "unknown";
  if (want.station) {
    const auto station = j.find("station");
    r.station = station != j.end() && station->is_string() ? "=" + station->get<std::string>() : "";
  }
  if (want.tags) {
    r.tags.clear();
    if (const auto tags = j.find("tags"); tags != j.end() && tags->is_object()) {
      // The keys in their sorted order: the same tags are the same group whatever the order.
      for (const auto& [key, value] : tags->items()) {
        if (!want.tagKey.empty() && key != want.tagKey) continue;
        const std::string v = value.is_string()
                                  ? value.get<std::string>()
                                  : value.dump(-1, ' ', false, json::error_handler_t::replace);
        r.tags += (r.tags.empty() ? "=" : " ") + (want.tagKey.empty() ? key + "=" + v : v);
      }
    }
  }
  if (!SecondsOf(j, "seconds", r.seconds)) return TLineIs::Invalid;
  for (auto& p : r.phases) p.reset();
  if (const auto phases = j.find("phases"); phases != j.end() && phases->is_object())
    for (size_t i = 0; i < kPhaseCount; ++i)
      if (!SecondsOf(*phases, kPhases[i], r.phases[i])) return TLineIs::Invalid;
  return TLineIs::Run;
}

TLineIs LineOf(const std::string& line, TRun& r, const TWant& want) {
  const json j = json::parse(line, nullptr, false);
  if (!j.is_discarded()) return RunOf(j, r, want);
  // NaN and Infinity are no JSON: a line of this tool that holds them is invalid, not cut.
  const std::string rewritten = WithoutNonNumbers(line);
  if (!rewritten.empty()) {
    const json k = json::parse(rewritten, nullptr, false);
    if (!k.is_discarded() && RunOf(k, r, want) != TLineIs::NotRecord) return TLineIs::Invalid;
  }
  // A line that begins as this tool's lines do but does not end so was cut (a crash mid-write,
  // a copy cut short).
  return line.rfind("{\"time\":\"", 0) == 0 ? TLineIs::Cut : TLineIs::NotRecord;
}

// A record time ("2026-12-17T01:00:00.000Z", checked) as one number that orders as the text
// does, and back: a device's first and slowest runs kept without their text.
int64_t TimeKey(const std::string& t) {
  int64_t k = 0;
  for (char c : t)
    if (c >= '0' && c <= '9') k = k * 10 + (c - '0');
  return k;
}

std::string TimeText(int64_t k) {
  char digits[24];
  std::snprintf(digits, sizeof digits, "%017lld", static_cast<long long>(k));
  const std::string d = digits;
  return d.substr(0, 4) + "-" + d.substr(4, 2) + "-" + d.substr(6, 2) + "T" + d.substr(8, 2) + ":" +
         d.substr(10, 2) + ":" + d.substr(12, 2) + "." + d.substr(14, 3) + "Z";
}

// Where a line was: the file's index among the arguments and its line number.
struct TWhere {
  uint32_t file = 0;
  uint64_t line = 0;
};

// A run as the slowest list needs it; seq orders runs of the same time as the files do.
struct TSlow {
  double seconds = 0;
  int64_t time = 0;
  uint64_t seq = 0;
  TWhere where;
  std::string port;  // only for a run without a serial
};

// Slower first; at equal seconds the earlier run.
bool Slower(const TSlow& a, const TSlow& b) {
  if (a.seconds != b.seconds) return a.seconds > b.seconds;
  if (a.time != b.time) return a.time < b.time;
  return a.seq < b.seq;
}

struct TFirst {
  int64_t time = 0;
  uint64_t seq = 0;
  bool ok = false;
  bool Before(int64_t t, uint64_t s) const { return t < time || (t == time && s < seq); }
};

// Samples of seconds, exact: the record writes milliseconds, kept in four bytes where the
// value is exactly that; any other value as it is.
class TSamples {
 public:
  void Add(double v) {
    const double ms = std::round(v * 1000);
    if (ms <= INT32_MAX && static_cast<double>(static_cast<int32_t>(ms)) / 1000 == v)
      ms_.push_back(static_cast<int32_t>(ms));
    else
      other_.push_back(v);
  }
  size_t Size() const { return ms_.size() + other_.size(); }
  void AppendTo(std::vector<double>& v) const {
    for (int32_t ms : ms_) v.push_back(static_cast<double>(ms) / 1000);
    v.insert(v.end(), other_.begin(), other_.end());
  }

 private:
  std::vector<int32_t> ms_;
  std::vector<double> other_;
};

struct TSpread {
  size_t n = 0;
  double median = 0, p95 = 0;
};

TSpread Spread(std::vector<double> v) {
  TSpread s;
  s.n = v.size();
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  const size_t mid = v.size() / 2;
  s.median = v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
  // Nearest rank: the smallest value that at least 95 % of the runs do not exceed.
  const auto rank = static_cast<size_t>(std::ceil(kP95 * static_cast<double>(v.size())));
  s.p95 = v[std::max<size_t>(rank, 1) - 1];
  return s;
}

// One image's runs as they are read: counts, samples, and per device (its USB serial; a line
// without one is a device of its own) its first run and its slowest.
struct TGroupRuns {
  std::string name;   // the image file's name it had last
  bool timed = true;  // false: counts only, no samples of seconds (a grouping only the page shows)
  size_t runs = 0, withoutSerial = 0, okWithoutSerial = 0, ok = 0, failed = 0, stopped = 0;
  std::map<std::string, size_t> kinds;
  // The seconds of the ok runs, whole and per phase; the failed runs' apart: a run that failed
  // after a minute of waiting is no figure of how long an update takes. Stopped runs in none.
  TSamples total, phases[kPhaseCount], failedTotal;
  // Kept for every device, as small as it goes: its serial's number, its first run.
  std::unordered_map<uint32_t, TFirst> devices;
  // The slowest few devices, slowest first, each with its slowest run so far (device: its
  // serial's number; -1 a line without one, a device of its own). A device not among them has
  // had no run slower than the last of them, which only grows: the list stays exact as runs
  // come, without a slowest run kept for every device.
  std::vector<std::pair<TSlow, int64_t>> slowest;
  const std::vector<const std::string*>* serials = nullptr;  // the report's, by number

  void Slow(const TSlow& at, int64_t device) {
    auto bySlower = [](const auto& a, const auto& b) { return Slower(a.first, b.first); };
    if (device >= 0)
      for (auto& s : slowest)
        if (s.second == device) {
          if (Slower(at, s.first)) {
            s.first = at;
            std::sort(slowest.begin(), slowest.end(), bySlower);
          }
          return;
        }
    if (slowest.size() == kSlowestShown && !Slower(at, slowest.back().first)) return;
    slowest.emplace_back(at, device);
    std::sort(slowest.begin(), slowest.end(), bySlower);
    if (slowest.size() > kSlowestShown) slowest.pop_back();
  }

  void Add(const TRun& r, const TSlow& at) {
    ++runs;
    if (r.result == "ok") ++ok;
    if (r.result == "stopped") ++stopped;
    if (r.result == "failed") {
      ++failed;
      ++kinds[r.kind];
    }
    if (timed && r.result == "ok") {
      if (r.seconds) total.Add(*r.seconds);
      for (size_t i = 0; i < kPhaseCount; ++i)
        if (r.phases[i]) phases[i].Add(*r.phases[i]);
    }
    if (timed && r.result == "failed" && r.seconds) failedTotal.Add(*r.seconds);
    if (r.serial.empty()) {
      ++withoutSerial;
      if (r.result == "ok") ++okWithoutSerial;
      if (r.seconds) Slow(at, -1);
      return;
    }
    auto [it, fresh] = devices.try_emplace(r.device);
    if (fresh || it->second.Before(at.time, at.seq))
      it->second = {at.time, at.seq, r.result == "ok"};
    if (r.seconds) Slow(at, r.device);
  }

  // The slowest run of each device, slowest first, at most kSlowestShown; with their serials
  // (empty: none).
  std::vector<std::pair<TSlow, std::string>> Slowest() const {
    std::vector<std::pair<TSlow, std::string>> v;
    for (const auto& [at, device] : slowest)
      v.emplace_back(at, device < 0 ? std::string() : *(*serials)[static_cast<size_t>(device)]);
    return v;
  }
};

struct TFigures {
  size_t runs = 0, devices = 0, withoutSerial = 0, ok = 0, failed = 0, stopped = 0;
  size_t firstOk = 0;
  std::map<std::string, size_t> kinds;
  TSpread total;  // the ok runs
  TSpread phases[kPhaseCount];
  TSpread failedTotal;
  std::vector<std::pair<TSlow, std::string>> slowest;
};

// The figures of the groups given: one, or all of them (overall). serialDevices, serialFirstOk:
// the devices with a serial over these groups, and how many of them were ok at their first run.
TFigures FiguresOf(const std::vector<const TGroupRuns*>& images, size_t serialDevices,
                   size_t serialFirstOk) {
  TFigures f;
  for (const TGroupRuns* m : images) {
    f.runs += m->runs;
    f.withoutSerial += m->withoutSerial;
    f.firstOk += m->okWithoutSerial;
    f.ok += m->ok;
    f.failed += m->failed;
    f.stopped += m->stopped;
    for (const auto& [kind, n] : m->kinds) f.kinds[kind] += n;
  }
  f.devices = f.withoutSerial + serialDevices;
  f.firstOk += serialFirstOk;
  auto spread = [&](auto sample) {
    std::vector<double> v;
    size_t n = 0;
    for (const TGroupRuns* m : images) n += sample(*m).Size();
    v.reserve(n);
    for (const TGroupRuns* m : images) sample(*m).AppendTo(v);
    return Spread(std::move(v));
  };
  f.total = spread([](const TGroupRuns& m) -> const TSamples& { return m.total; });
  for (size_t i = 0; i < kPhaseCount; ++i)
    f.phases[i] = spread([i](const TGroupRuns& m) -> const TSamples& { return m.phases[i]; });
  f.failedTotal = spread([](const TGroupRuns& m) -> const TSamples& { return m.failedTotal; });
  // A device's slowest run over all images is among the slowest few of the image it was in.
  std::vector<std::pair<TSlow, std::string>> all;
  for (const TGroupRuns* m : images) {
    const auto s = m->Slowest();
    all.insert(all.end(), s.begin(), s.end());
  }
  std::stable_sort(all.begin(), all.end(),
                   [](const auto& a, const auto& b) { return Slower(a.first, b.first); });
  std::vector<std::string> shown;
  for (const auto& s : all) {
    if (f.slowest.size() == kSlowestShown) break;
    if (!s.second.empty()) {
      if (std::find(shown.begin(), shown.end(), s.second) != shown.end()) continue;
      shown.push_back(s.second);
    }
    f.slowest.push_back(s);
  }
  return f;
}

std::string Format(const char* format, double v) {
  char text[64];
  std::snprintf(text, sizeof text, format, v);
  return text;
}

std::string Yield(const TFigures& f) {
  return f.devices ? Format("%.1f",
                            100.0 * static_cast<double>(f.firstOk) / static_cast<double>(f.devices))
                   : std::string("-");
}

// The record's own texts (kinds, serials, names) as the terminal shows them.
std::string Kinds(const TFigures& f, const char* between, const char* join) {
  std::string text;
  for (const auto& [kind, n] : f.kinds)
    text += (text.empty() ? "" : join) + plat::ShownText(kind) + between + std::to_string(n);
  return text;
}

struct TReader {
  const std::vector<std::string>& files;
  std::string WhereText(const TWhere& w) const {
    return plat::ShownText(files[w.file]) + ":" + std::to_string(w.line);
  }
};

std::string DeviceName(const TSlow& s, const std::string& serial) {
  return plat::ShownText(serial.empty() ? s.port + " (no serial)" : serial);
}

void PrintFigures(const std::string& title, const TFigures& f, const TReader& files) {
  std::string t = title + "\n";
  t += "  runs " + std::to_string(f.runs) + ", devices " + std::to_string(f.devices);
  if (f.withoutSerial)
    t += " (" + std::to_string(f.withoutSerial) + (f.withoutSerial == 1 ? " line" : " lines") +
         " without a USB serial, each counted as a device)";
  t += "\n  ok " + std::to_string(f.ok) + ", failed " + std::to_string(f.failed);
  if (!f.kinds.empty()) t += " (" + Kinds(f, " ", ", ") + ")";
  t += ", stopped " + std::to_string(f.stopped) + "\n";
  t += "  first-pass yield " + Yield(f) + (f.devices ? " %" : "") + " (" +
       std::to_string(f.firstOk) + " of " + std::to_string(f.devices) +
       " devices ok at their first run)\n";
  char row[128];
  std::snprintf(row, sizeof row, "  %-11s %9s %9s %6s  (of the ok runs; the failed apart)\n",
                "seconds", "median", "p95", "runs");
  t += row;
  auto line = [&](const char* name, const TSpread& s) {
    if (s.n == 0)
      std::snprintf(row, sizeof row, "  %-11s %9s %9s %6zu\n", name, "-", "-", s.n);
    else
      std::snprintf(row, sizeof row, "  %-11s %9.3f %9.3f %6zu\n", name, s.median, s.p95, s.n);
    t += row;
  };
  line("total", f.total);
  for (size_t i = 0; i < kPhaseCount; ++i) line(kPhases[i], f.phases[i]);
  line("failed runs", f.failedTotal);
  if (!f.slowest.empty()) {
    t += "  slowest:";
    bool firstShown = true;
    for (const auto& [s, serial] : f.slowest) {
      t += (firstShown ? " " : "; ") + DeviceName(s, serial) + " " + Format("%.1f", s.seconds) +
           " s (" + TimeText(s.time) + ", " + files.WhereText(s.where) + ")";
      firstShown = false;
    }
    t += "\n";
  }
  Print(stdout, t);
}

// RFC 4180: a field holding a comma, a quote or a line break is quoted, its quotes doubled.
// Every field passes here, the record's texts as the terminal shows them (their line breaks
// too: a table that goes to the screen as often as to a spreadsheet).
std::string CsvField(const std::string& text) {
  const std::string s = plat::ShownText(text);
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string q = "\"";
  for (char c : s) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}

// The row's first fields (its scope, and what names its group), then the figures.
std::string CsvRow(const std::vector<std::string>& lead, const TFigures& f) {
  std::string row;
  for (const std::string& field : lead) row += (row.empty() ? "" : ",") + CsvField(field);
  for (size_t n : {f.runs, f.devices, f.withoutSerial, f.ok, f.failed, f.stopped, f.firstOk}) {
    row += ',';
    row += std::to_string(n);
  }
  row += ',';
  if (f.devices) row += Yield(f);
  row += ',';
  row += CsvField(Kinds(f, "=", ";"));
  auto spread = [&](const TSpread& s) {
    row += ',';
    if (s.n) row += Format("%.3f", s.median);
    row += ',';
    if (s.n) row += Format("%.3f", s.p95);
  };
  spread(f.total);
  for (const TSpread& s : f.phases) spread(s);
  spread(f.failedTotal);
  return row + "\n";
}

std::string CsvHeader(const std::string& lead) {
  std::string h = lead +
                  ",runs,devices,lines_without_serial,ok,failed,stopped,first_pass_ok,"
                  "first_pass_yield_percent,failed_by_kind,total_median,total_p95";
  for (const char* p : kPhases) h += std::string(",") + p + "_median," + p + "_p95";
  return h + ",failed_median,failed_p95\n";
}

// The size of an open file now: a record still being appended to is read up to here.
bool SizeNow(std::FILE* f, uint64_t& size) {
#ifdef _WIN32
  struct _stat64 st;
  if (::_fstat64(::_fileno(f), &st) != 0) return false;
#else
  struct stat st;
  if (::fstat(::fileno(f), &st) != 0) return false;
#endif
  size = static_cast<uint64_t>(st.st_size);
  return true;
}

// Reads path up to the size it has when opened, one line at a time (without its line break; a
// line longer than kLineMost comes as too long, its text dropped). False with the reason when
// the file cannot be read, or when a stop came (why empty).
template <typename OnLine>
bool EachLine(const std::string& path, OnLine onLine, std::string& why) {
  plat::TOpened f = plat::OpenFile(path, plat::TOpenMode::Read);
  if (!f.file) {
    why = "the record file " + f.reason;
    return false;
  }
  uint64_t left = 0;
  if (!SizeNow(f.file, left)) {
    std::fclose(f.file);
    why = "the record file " + path + " could not be read: check the disk";
    return false;
  }
  std::vector<char> piece(kReadPiece);
  std::string line;
  bool tooLong = false;
  bool pending = false;  // a line begun
  while (left > 0) {
    if (gInterrupted) {
      std::fclose(f.file);
      return false;
    }
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, piece.size()));
    const size_t n = std::fread(piece.data(), 1, want, f.file);
    if (n == 0) break;  // cut shorter meanwhile: what is there is all there is
    left -= n;
    const char* p = piece.data();
    const char* end = p + n;
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      const char* stop = nl ? nl : end;
      pending = true;
      if (!tooLong) {
        if (line.size() + static_cast<size_t>(stop - p) > kLineMost) {
          tooLong = true;
          line.clear();
          line.shrink_to_fit();
        } else {
          line.append(p, stop);
        }
      }
      if (!nl) break;
      if (!onLine(line, tooLong)) {
        std::fclose(f.file);
        return false;
      }
      line.clear();
      tooLong = false;
      pending = false;
      p = nl + 1;
    }
  }
  const bool failed = std::ferror(f.file) != 0;
  std::fclose(f.file);
  if (failed) {
    why = "the record file " + path + " could not be read to its end: check the disk";
    return false;
  }
  if (pending && !onLine(line, tooLong)) return false;
  return true;
}
}  // namespace

bool RecordTime(const std::string& text, std::string& normalized) {
  int year, month, day, hour = 0, minute = 0, second = 0;
  if (!Digits(text, 0, 4, 0, 9999, year) || text.size() < 10 || text[4] != '-' ||
      !Digits(text, 5, 2, 1, 12, month) || text[7] != '-' || !Digits(text, 8, 2, 1, 31, day))
    return false;
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return false;  // 2026-02-30
  size_t at = 10;
  std::string millis = "000";
  if (at < text.size() && (text[at] == 'T' || text[at] == ' ')) {
    if (!Digits(text, at + 1, 2, 0, 23, hour) || at + 3 >= text.size() || text[at + 3] != ':' ||
        !Digits(text, at + 4, 2, 0, 59, minute))
      return false;
    at += 6;
    if (at < text.size() && text[at] == ':') {
      if (!Digits(text, at + 1, 2, 0, 60, second)) return false;
      at += 3;
      if (at < text.size() && text[at] == '.') {
        size_t digits = 0;
        while (at + 1 + digits < text.size() &&
               std::isdigit(static_cast<unsigned char>(text[at + 1 + digits])))
          ++digits;
        if (digits == 0) return false;
        // Beyond milliseconds the record has nothing to compare: cut, never rounded up.
        millis = text.substr(at + 1, std::min<size_t>(digits, 3));
        millis.resize(3, '0');
        at += 1 + digits;
      }
    }
  }
  if (at < text.size() && text[at] == 'Z')
    ++at;
  else if (text.compare(at, std::string::npos, "+00:00") == 0)
    at += 6;
  if (at != text.size()) return false;
  char out[32];
  std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d.%sZ", year, month, day, hour,
                minute, second, millis.c_str());
  normalized = out;
  return true;
}

namespace {
// The runs grouped one way, each group as it is read: groups are few (images, stations, days),
// each with its counts, its devices and, when timed, its samples of seconds.
struct TGrouping {
  TGroupBy by;
  bool timed = true;
  std::vector<std::string> order;  // the groups' keys in the order first seen
  std::map<std::string, TGroupRuns> groups;
  const std::vector<const std::string*>* serials = nullptr;
  std::string day;  // the key of a day, kept to spare an allocation a line

  const std::string& KeyOf(const TRun& r) {
    switch (by.by) {
      case TBy::Image:
        return r.sha256;
      case TBy::Station:
        return r.station;
      case TBy::Tags:
      case TBy::Tag:
        return r.tags;
      case TBy::Day:
        break;
    }
    day.assign(r.time, 0, 10);
    return day;
  }
  void Add(const TRun& r, const TSlow& at) {
    auto [it, fresh] = groups.try_emplace(KeyOf(r));
    if (fresh) {
      order.push_back(it->first);
      it->second.timed = timed;
      it->second.serials = serials;
    }
    if (by.by == TBy::Image) it->second.name = r.image;
    it->second.Add(r, at);
  }
  // Images in the order the files first name them; stations, tags and days sorted.
  std::vector<std::string> Keys() const {
    if (by.by == TBy::Image) return order;
    std::vector<std::string> keys;
    for (const auto& [key, g] : groups) keys.push_back(key);
    return keys;
  }
  TFigures Figures(const std::string& key) const {
    const TGroupRuns& m = groups.at(key);
    size_t firstOk = 0;
    for (const auto& [device, first] : m.devices) firstOk += first.ok;
    return FiguresOf({&m}, m.devices.size(), firstOk);
  }
  std::vector<const TGroupRuns*> All() const {
    std::vector<const TGroupRuns*> all;
    for (const std::string& key : order) all.push_back(&groups.at(key));
    return all;
  }
  // The group's value as the record has it; empty with none (no station, no tags).
  std::string Value(const std::string& key) const {
    if (by.by == TBy::Image || by.by == TBy::Day) return key;
    return key.empty() ? std::string() : key.substr(1);
  }
  // The group as a title says it, its texts as the terminal shows them.
  std::string Title(const std::string& key) const {
    const std::string v = plat::ShownText(Value(key));
    switch (by.by) {
      case TBy::Image:
        return "image " + (key.empty() ? std::string("without a SHA-256") : v) + "  " +
               plat::ShownText(groups.at(key).name);
      case TBy::Station:
        return "station " + (key.empty() ? std::string("(none)") : v);
      case TBy::Tags:
        return "tags " + (key.empty() ? std::string("(none)") : v);
      case TBy::Tag:
        return "tag " + by.tagKey + " " + (key.empty() ? std::string("(none)") : v);
      case TBy::Day:
        break;
    }
    return "day " + v;
  }
  std::string Word() const {
    switch (by.by) {
      case TBy::Image:
        return "image";
      case TBy::Station:
        return "station";
      case TBy::Tags:
        return "tag";
      case TBy::Tag:
        return "tag:" + by.tagKey;
      case TBy::Day:
        break;
    }
    return "day";
  }
  std::string Counted() const {
    const size_t n = groups.size();
    const std::string count = std::to_string(n);
    switch (by.by) {
      case TBy::Image:
        return count + (n == 1 ? " image" : " images");
      case TBy::Station:
        return count + (n == 1 ? " station" : " stations");
      case TBy::Tags:
        return count + (n == 1 ? " set of tags" : " sets of tags");
      case TBy::Tag:
        return count + (n == 1 ? " value of tag " : " values of tag ") + by.tagKey;
      case TBy::Day:
        break;
    }
    return count + (n == 1 ? " day" : " days");
  }
};

// Seconds as the record writes them (milliseconds), percentages as the text shows them.
double Rounded(double v, double unit) { return std::round(v / unit) * unit; }

using ojson = nlohmann::ordered_json;

ojson SpreadJson(const TSpread& s) {
  return {{"runs", s.n},
          {"median", s.n ? ojson(Rounded(s.median, 0.001)) : ojson()},
          {"p95", s.n ? ojson(Rounded(s.p95, 0.001)) : ojson()}};
}

// The figures with the record's texts as they are: JSON escapes them, and the dump spells
// everything beyond ASCII as \u escapes, so nothing reaches a terminal as a control.
ojson FiguresJson(const TFigures& f, const std::vector<std::string>& files) {
  ojson j;
  j["runs"] = f.runs;
  j["devices"] = f.devices;
  j["lines_without_serial"] = f.withoutSerial;
  j["ok"] = f.ok;
  j["failed"] = f.failed;
  j["stopped"] = f.stopped;
  j["first_pass_ok"] = f.firstOk;
  j["first_pass_yield_percent"] =
      f.devices ? ojson(Rounded(
                      100.0 * static_cast<double>(f.firstOk) / static_cast<double>(f.devices), 0.1))
                : ojson();
  j["failed_by_kind"] = ojson::object();
  for (const auto& [kind, n] : f.kinds) j["failed_by_kind"][kind] = n;
  ojson seconds;
  seconds["total"] = SpreadJson(f.total);
  for (size_t i = 0; i < kPhaseCount; ++i) seconds[kPhases[i]] = SpreadJson(f.phases[i]);
  seconds["failed"] = SpreadJson(f.failedTotal);
  j["seconds"] = seconds;
  j["slowest"] = ojson::array();
  for (const auto& [s, serial] : f.slowest) {
    ojson d;
    d["serial"] = serial.empty() ? ojson() : ojson(serial);
    if (serial.empty()) d["port"] = s.port;
    d["seconds"] = Rounded(s.seconds, 0.001);
    d["time"] = TimeText(s.time);
    d["file"] = files[s.where.file];
    d["line"] = s.where.line;
    j["slowest"].push_back(d);
  }
  return j;
}

// Text for the page: controls as the terminal shows them, then HTML's own characters escaped.
std::string Html(const std::string& text) {
  std::string out;
  for (char c : plat::ShownText(text)) switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  return out;
}

// A count short enough to stand under a column, cut rather than rounded up: 950, 9.5k, 95k,
// 9.5M.
std::string Compact(size_t n) {
  auto cut = [n](size_t unit, const char* suffix) {
    const size_t whole = n / unit, tenth = n % unit / (unit / 10);
    return std::to_string(whole) + (whole < 10 ? "." + std::to_string(tenth) : "") + suffix;
  };
  return n < 1000 ? std::to_string(n) : n < 1000000 ? cut(1000, "k") : cut(1000000, "M");
}

double YieldOf(const TFigures& f) {
  return f.devices ? 100.0 * static_cast<double>(f.firstOk) / static_cast<double>(f.devices) : 0;
}

// What a group is called on the page, short: a day as the record writes it, "(none)" without.
std::string PageName(const TGrouping& g, const std::string& key) {
  const std::string v = g.Value(key);
  return key.empty() && g.by.by != TBy::Image ? "(none)" : v;
}

constexpr const char* kPhaseColours[kPhaseCount] = {"#4e79a7", "#f28e2b", "#59a14f", "#76b7b2",
                                                    "#edc948", "#b07aa1", "#ff9da7", "#9c755f"};

// The first-pass yield of each day as a column, with the overall yield as a dashed line.
std::string YieldColumns(const TGrouping& days, double overall) {
  const std::vector<std::string> keys = days.Keys();
  const int left = 44, top = 24, plot = 160, step = 38, bar = 28;
  const int width = std::max(360, left + static_cast<int>(keys.size()) * step + 16);
  const int height = top + plot + 44;
  std::string svg = "<svg id=\"yield-by-day\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                    std::to_string(width) + "\" height=\"" + std::to_string(height) +
                    "\" role=\"img\"><title>First-pass yield per day</title>\n";
  auto y = [&](double percent) { return top + plot - percent / 100 * plot; };
  for (int p = 0; p <= 100; p += 25)
    svg += "<line class=\"grid\" x1=\"" + std::to_string(left) + "\" x2=\"" +
           std::to_string(width - 8) + "\" y1=\"" + Format("%.1f", y(p)) + "\" y2=\"" +
           Format("%.1f", y(p)) + "\"/><text class=\"axis\" x=\"" + std::to_string(left - 6) +
           "\" y=\"" + Format("%.1f", y(p) + 4) + "\" text-anchor=\"end\">" + std::to_string(p) +
           " %</text>\n";
  int x = left + (step - bar) / 2;
  for (const std::string& key : keys) {
    const TFigures f = days.Figures(key);
    const double v = YieldOf(f);
    const std::string name = Html(PageName(days, key));
    svg += "<rect class=\"yield\" data-group=\"" + name + "\" data-yield=\"" + Yield(f) +
           "\" data-devices=\"" + std::to_string(f.devices) + "\" x=\"" + std::to_string(x) +
           "\" y=\"" + Format("%.1f", y(v)) + "\" width=\"" + std::to_string(bar) + "\" height=\"" +
           Format("%.1f", v / 100 * plot) + "\"><title>" + name + ": " + Yield(f) + " % of " +
           std::to_string(f.devices) + " devices ok at their first run" + "</title></rect>\n";
    const std::string mid = std::to_string(x + bar / 2);
    svg += "<text class=\"value\" x=\"" + mid + "\" y=\"" + Format("%.1f", y(v) - 4) +
           "\" text-anchor=\"middle\">" + Yield(f) + "</text>\n";
    // A day as month-day under its column, its devices under that.
    svg += "<text class=\"label\" x=\"" + mid + "\" y=\"" + std::to_string(top + plot + 16) +
           "\" text-anchor=\"middle\">" + Html(key.size() >= 10 ? key.substr(5) : key) +
           "</text><text class=\"count\" x=\"" + mid + "\" y=\"" + std::to_string(top + plot + 30) +
           "\" text-anchor=\"middle\">" + Compact(f.devices) + "</text>\n";
    x += step;
  }
  svg += "<line class=\"overall\" x1=\"" + std::to_string(left) + "\" x2=\"" +
         std::to_string(width - 8) + "\" y1=\"" + Format("%.1f", y(overall)) + "\" y2=\"" +
         Format("%.1f", y(overall)) + "\"><title>overall " + Format("%.1f", overall) +
         " %</title></line>\n</svg>\n";
  return svg;
}

// The first-pass yield of each station as a bar, with the overall yield as a dashed line.
std::string YieldBars(const TGrouping& stations, double overall) {
  const std::vector<std::string> keys = stations.Keys();
  const int left = 170, top = 8, row = 24, bar = 16, span = 400;
  const int width = left + span + 150;
  const int height = top + static_cast<int>(keys.size()) * row + 12;
  std::string svg = "<svg id=\"yield-by-station\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                    std::to_string(width) + "\" height=\"" + std::to_string(height) +
                    "\" role=\"img\"><title>First-pass yield per station</title>\n";
  int y = top;
  for (const std::string& key : keys) {
    const TFigures f = stations.Figures(key);
    const double v = YieldOf(f);
    std::string shown = PageName(stations, key);
    if (shown.size() > 24) shown = shown.substr(0, 23) + "...";
    const std::string name = Html(PageName(stations, key));
    svg += "<text class=\"label\" x=\"" + std::to_string(left - 8) + "\" y=\"" +
           std::to_string(y + bar - 3) + "\" text-anchor=\"end\">" + Html(shown) + "</text>\n";
    svg += "<rect class=\"yield\" data-group=\"" + name + "\" data-yield=\"" + Yield(f) +
           "\" data-devices=\"" + std::to_string(f.devices) + "\" x=\"" + std::to_string(left) +
           "\" y=\"" + std::to_string(y) + "\" width=\"" + Format("%.1f", v / 100 * span) +
           "\" height=\"" + std::to_string(bar) + "\"><title>" + name + ": " + Yield(f) + " % of " +
           std::to_string(f.devices) + " devices ok at their first run</title></rect>\n";
    svg += "<text class=\"value\" x=\"" + Format("%.1f", left + v / 100 * span + 6) + "\" y=\"" +
           std::to_string(y + bar - 3) + "\">" + Yield(f) + " % of " + std::to_string(f.devices) +
           "</text>\n";
    y += row;
  }
  const std::string ox = Format("%.1f", left + overall / 100 * span);
  svg += "<line class=\"overall\" x1=\"" + ox + "\" x2=\"" + ox + "\" y1=\"" +
         std::to_string(top - 4) + "\" y2=\"" + std::to_string(height - 4) + "\"><title>overall " +
         Format("%.1f", overall) + " %</title></line>\n</svg>\n";
  return svg;
}

// The median seconds of each phase of each day's ok runs, stacked; the median of the whole run
// above each column.
std::string PhaseColumns(const TGrouping& days) {
  const std::vector<std::string> keys = days.Keys();
  std::vector<TFigures> figures;
  double most = 1;
  for (const std::string& key : keys) {
    figures.push_back(days.Figures(key));
    double sum = 0;
    for (const TSpread& p : figures.back().phases) sum += p.n ? p.median : 0;
    most = std::max({most, sum, figures.back().total.n ? figures.back().total.median : 0});
  }
  // The scale's top a round number of seconds: 1, 2, 2.5 or 5 times a power of ten.
  double scale = std::pow(10, std::floor(std::log10(most)));
  for (double m : {1.0, 2.0, 2.5, 5.0, 10.0})
    if (m * scale >= most) {
      scale *= m;
      break;
    }
  const int left = 48, top = 24, plot = 180, step = 38, bar = 28;
  const int width = std::max(360, left + static_cast<int>(keys.size()) * step + 16);
  const int height = top + plot + 30;
  std::string svg =
      "<svg id=\"phases-by-day\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
      std::to_string(width) + "\" height=\"" + std::to_string(height) +
      "\" role=\"img\"><title>Median seconds of each phase per day (ok runs)</title>\n";
  auto y = [&](double s) { return top + plot - s / scale * plot; };
  for (int i = 0; i <= 4; ++i) {
    const double s = scale * i / 4;
    svg += "<line class=\"grid\" x1=\"" + std::to_string(left) + "\" x2=\"" +
           std::to_string(width - 8) + "\" y1=\"" + Format("%.1f", y(s)) + "\" y2=\"" +
           Format("%.1f", y(s)) + "\"/><text class=\"axis\" x=\"" + std::to_string(left - 6) +
           "\" y=\"" + Format("%.1f", y(s) + 4) + "\" text-anchor=\"end\">" + Format("%g", s) +
           " s</text>\n";
  }
  int x = left + (step - bar) / 2;
  for (size_t d = 0; d < keys.size(); ++d) {
    const TFigures& f = figures[d];
    const std::string name = Html(PageName(days, keys[d]));
    double base = 0;
    for (size_t i = 0; i < kPhaseCount; ++i) {
      if (!f.phases[i].n) continue;
      const double m = f.phases[i].median;
      svg += "<rect class=\"phase\" data-group=\"" + name + "\" data-phase=\"" + kPhases[i] +
             "\" data-median=\"" + Format("%.3f", m) + "\" x=\"" + std::to_string(x) + "\" y=\"" +
             Format("%.1f", y(base + m)) + "\" width=\"" + std::to_string(bar) + "\" height=\"" +
             Format("%.1f", m / scale * plot) + "\" fill=\"" + kPhaseColours[i] + "\"><title>" +
             name + " " + kPhases[i] + ": median " + Format("%.3f", m) + " s of " +
             std::to_string(f.phases[i].n) + " ok runs</title></rect>\n";
      base += m;
    }
    const std::string mid = std::to_string(x + bar / 2);
    if (f.total.n)
      svg += "<text class=\"value\" x=\"" + mid + "\" y=\"" +
             Format("%.1f", y(std::max(base, f.total.median)) - 4) + "\" text-anchor=\"middle\">" +
             Format("%.1f", f.total.median) + "</text>\n";
    svg += "<text class=\"label\" x=\"" + mid + "\" y=\"" + std::to_string(top + plot + 16) +
           "\" text-anchor=\"middle\">" + Html(keys[d].size() >= 10 ? keys[d].substr(5) : keys[d]) +
           "</text>\n";
    x += step;
  }
  svg += "</svg>\n<p class=\"legend\">";
  for (size_t i = 0; i < kPhaseCount; ++i)
    svg += std::string("<span><i style=\"background:") + kPhaseColours[i] + "\"></i>" + kPhases[i] +
           "</span> ";
  return svg + "</p>\n";
}

// One row a group: its counts, yield, failures by kind and, when timed, the ok runs' seconds.
std::string FiguresTable(const TGrouping& g, const char* heading) {
  std::string t = std::string("<table><tr><th>") + heading +
                  "</th><th>runs</th><th>devices</th><th>first-pass yield</th><th>ok</th>"
                  "<th>failed</th><th>stopped</th>" +
                  (g.timed ? "<th>median s</th><th>p95 s</th>" : "") + "</tr>\n";
  for (const std::string& key : g.Keys()) {
    const TFigures f = g.Figures(key);
    t += "<tr><td>" + Html(PageName(g, key)) + "</td><td>" + std::to_string(f.runs) + "</td><td>" +
         std::to_string(f.devices) + "</td><td>" + Yield(f) + " %</td><td>" + std::to_string(f.ok) +
         "</td><td>" + std::to_string(f.failed) +
         (f.kinds.empty() ? "" : " (" + Html(Kinds(f, " ", ", ")) + ")") + "</td><td>" +
         std::to_string(f.stopped) + "</td>";
    if (g.timed)
      t += "<td>" + (f.total.n ? Format("%.1f", f.total.median) : "-") + "</td><td>" +
           (f.total.n ? Format("%.1f", f.total.p95) : "-") + "</td>";
    t += "</tr>\n";
  }
  return t + "</table>\n";
}

// The page: one file, its style inline, its charts inline SVG; no script, nothing fetched (the
// policy in its head lets a browser load nothing else).
std::string Page(const std::string& head, const TFigures& overall, const TGrouping& days,
                 const TGrouping& stations) {
  const double all = YieldOf(overall);
  std::string p =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src "
      "'unsafe-inline'\">\n<title>qxflash report</title>\n<style>\n"
      "body{font-family:sans-serif;margin:1.5em;color:#222}h1{font-size:1.4em}"
      "h2{font-size:1.1em;margin-top:1.6em}.figure{overflow-x:auto}"
      "svg text{font-size:11px;fill:#333}svg .axis{fill:#777}svg .count{fill:#777;font-size:10px}"
      "svg .grid{stroke:#e4e4e4}svg .yield{fill:#3b73b9}"
      "svg .overall{stroke:#c0392b;stroke-dasharray:5 4;stroke-width:1.5}"
      ".legend span{margin-right:1em;font-size:12px}.legend i{display:inline-block;width:10px;"
      "height:10px;margin-right:4px}table{border-collapse:collapse;font-size:13px}"
      "td,th{border:1px solid #ddd;padding:2px 8px;text-align:right}td:first-child,"
      "th:first-child{text-align:left}\n</style></head><body>\n<h1>qxflash report</h1>\n<p "
      "id=\"records\">" +
      Html(head) + "</p>\n<p id=\"overall\">Overall: " + std::to_string(overall.runs) + " runs, " +
      std::to_string(overall.devices) + " devices, first-pass yield <b>" + Yield(overall) +
      " %</b> (" + std::to_string(overall.firstOk) + " of " + std::to_string(overall.devices) +
      " ok at their first run); ok " + std::to_string(overall.ok) + ", failed " +
      std::to_string(overall.failed) +
      (overall.kinds.empty() ? "" : " (" + Html(Kinds(overall, " ", ", ")) + ")") + ", stopped " +
      std::to_string(overall.stopped) + ".</p>\n";
  p += "<h2>First-pass yield per day</h2>\n<p>The share of the devices of each day that were ok "
       "at their first run that day; under each column the day (UTC) and its devices; the "
       "dashed line is the overall yield.</p>\n<div class=\"figure\">" +
       YieldColumns(days, all) + "</div>\n";
  p += "<h2>First-pass yield per station</h2>\n<p>The share of each station's devices that were "
       "ok at their first run there, and its devices; the dashed line is the overall yield.</p>\n"
       "<div class=\"figure\">" +
       YieldBars(stations, all) + "</div>\n";
  p += "<h2>Phase times per day</h2>\n<p>The median seconds of each phase of the day's ok runs, "
       "stacked; above each column the median of the whole run.</p>\n<div class=\"figure\">" +
       PhaseColumns(days) + "</div>\n";
  p += "<h2>Per day</h2>\n" + FiguresTable(days, "day") + "<h2>Per station</h2>\n" +
       FiguresTable(stations, "station") + "</body></html>\n";
  return p;
}

// Writes the page as a new file that takes the name's place: whatever was under the name (a
// file, a link and what it leads to) is left as it was. False with the reason said.
bool WritePage(const std::string& path, const std::string& page, Terminal& term) {
  plat::TOpened f = plat::ReplaceWithNewFile(path);
  if (!f.file) {
    term.Reason("the page " + f.reason);
    return false;
  }
  const bool whole = std::fwrite(page.data(), 1, page.size(), f.file) == page.size();
  const bool flushed = std::fflush(f.file) == 0;
  const bool closed = std::fclose(f.file) == 0;
  if (whole && flushed && closed) return true;
  term.Reason("the page " + path + " could not be written whole: check the disk");
  return false;
}

int ReportCommand(const TOptions& o) {
  Terminal term;
  auto stopped = [&] {
    term.Reason(StopWords() + ": no report");
    return kExitInterrupted;
  };
  TGrouping main;
  ByOf(o.by, main.by);  // checked by the parser
  const bool page = !o.html.empty();
  if (page) {
    // Looked at before the records are read: a folder or a device under the name, or a record
    // file of this very report, is refused before any work.
    std::string why;
    if (!plat::RegularOrAbsent(o.html, why)) {
      term.Reason("the page " + why);
      return kExitImage;
    }
    std::error_code error;
    const std::filesystem::path folder = plat::PathOf(o.html).parent_path();
    if (!folder.empty() && !std::filesystem::is_directory(folder, error)) {
      term.Reason("the page " + o.html + " cannot be made: " + plat::Utf8Of(folder) +
                  " is no folder; give a path in an existing folder");
      return kExitImage;
    }
    for (const std::string& file : o.files)
      if (plat::SameFile(o.html, file)) {
        term.Reason("the page " + o.html + " is a record file this report reads: give --html " +
                    "another name");
        return kExitImage;
      }
  }
  // The page shows days and stations whatever the text is grouped by; the stations' seconds
  // are not on it.
  TGrouping days, stations;
  days.by.by = TBy::Day;
  stations.by.by = TBy::Station;
  stations.timed = false;
  std::vector<TGrouping*> groupings{&main};
  if (page && main.by.by != TBy::Day) groupings.push_back(&days);
  if (page && main.by.by != TBy::Station) groupings.push_back(&stations);
  const TGrouping& pageDays = main.by.by == TBy::Day ? main : days;
  const TGrouping& pageStations = main.by.by == TBy::Station ? main : stations;
  TWant want;
  want.station = page || main.by.by == TBy::Station;
  want.tags = main.by.by == TBy::Tags || main.by.by == TBy::Tag;
  want.tagKey = main.by.tagKey;

  struct TSkipped {
    TWhere where;
    const char* why;
  };
  std::vector<TSkipped> skipped;  // the first kSkippedNamed
  size_t skippedCount = 0, lines = 0, outside = 0, taken = 0;
  // Each serial once, numbered in the order first seen, with its first run over all groups.
  std::unordered_map<std::string, uint32_t> numbers;
  std::vector<const std::string*> serials;
  std::vector<TFirst> firsts;
  for (TGrouping* g : groupings) g->serials = &serials;
  uint64_t seq = 0;
  TRun run;
  for (uint32_t file = 0; file < o.files.size(); ++file) {
    uint64_t number = 0;
    auto onLine = [&](std::string& line, bool tooLong) {
      ++number;
      ++lines;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const TWhere where{file, number};
      const TLineIs is = tooLong ? TLineIs::NotRecord : LineOf(line, run, want);
      if (is != TLineIs::Run) {
        if (skipped.size() < kSkippedNamed)
          skipped.push_back({where, is == TLineIs::Cut       ? "cut short"
                                    : is == TLineIs::Invalid ? "invalid number"
                                                             : "not a record line"});
        ++skippedCount;
        return !gInterrupted;
      }
      if ((!o.since.empty() && run.time < o.since) || (!o.until.empty() && run.time >= o.until)) {
        ++outside;
        return !gInterrupted;
      }
      ++taken;
      const TSlow at{run.seconds.value_or(0), TimeKey(run.time), seq++, where, run.port};
      if (!run.serial.empty()) {
        const auto [it, added] =
            numbers.try_emplace(run.serial, static_cast<uint32_t>(serials.size()));
        run.device = it->second;
        const TFirst first{at.time, at.seq, run.result == "ok"};
        if (added) {
          serials.push_back(&it->first);
          firsts.push_back(first);
        } else if (firsts[run.device].Before(at.time, at.seq)) {
          firsts[run.device] = first;
        }
      }
      for (TGrouping* g : groupings) g->Add(run, at);
      return !gInterrupted;
    };
    std::string why;
    if (!EachLine(o.files[file], onLine, why)) {
      if (gInterrupted) return stopped();
      term.Reason(why);
      return kExitImage;
    }
  }

  const TReader reader{o.files};
  std::string skippedText;
  for (size_t i = 0; i < skipped.size(); ++i)
    skippedText += (i ? ", " : "") + reader.WhereText(skipped[i].where) + " " + skipped[i].why;
  if (skippedCount > kSkippedNamed)
    skippedText += " and " + std::to_string(skippedCount - kSkippedNamed) + " more";
  std::string head = "records: " + std::to_string(o.files.size()) +
                     (o.files.size() == 1 ? " file, " : " files, ") + std::to_string(lines) +
                     " lines, " + std::to_string(taken) + " taken";
  if (outside) head += ", " + std::to_string(outside) + " outside --since/--until";
  head += ", " + std::to_string(skippedCount) + " skipped";
  if (skippedCount) head += " (" + skippedText + ")";

  const std::vector<std::string> keys = main.Keys();
  size_t firstOk = 0;
  for (const TFirst& f : firsts) firstOk += f.ok;
  const TFigures overall = FiguresOf(main.All(), firsts.size(), firstOk);
  if (gInterrupted) return stopped();
  // The page first: when it cannot be written, nothing is printed as if all were done.
  if (page && !WritePage(o.html, Page(head, overall, pageDays, pageStations), term))
    return kExitImage;
  if (gInterrupted) return stopped();

  if (o.csv || o.json) {
    // The table alone on stdout: what was left out goes to stderr.
    if (skippedCount)
      term.Reason(std::to_string(skippedCount) + " record lines skipped: " + skippedText);
  }
  if (o.csv) {
    const bool image = main.by.by == TBy::Image;
    std::string csv = CsvHeader(image ? "scope,image,sha256" : "scope," + CsvField(main.Word()));
    for (const std::string& key : keys) {
      const TFigures f = main.Figures(key);
      csv += CsvRow(image ? std::vector<std::string>{"image", main.groups.at(key).name, key}
                          : std::vector<std::string>{main.Word(), main.Value(key)},
                    f);
      if (gInterrupted) return stopped();
    }
    csv += CsvRow(image ? std::vector<std::string>{"overall", "", ""}
                        : std::vector<std::string>{"overall", ""},
                  overall);
    Print(stdout, csv);
    std::fflush(stdout);
    return kExitOk;
  }
  if (o.json) {
    ojson j;
    j["records"] = {{"files", o.files.size()},
                    {"lines", lines},
                    {"taken", taken},
                    {"outside", outside},
                    {"skipped", skippedCount}};
    j["records"]["skipped_lines"] = ojson::array();
    for (const TSkipped& s : skipped)
      j["records"]["skipped_lines"].push_back(
          {{"file", o.files[s.where.file]}, {"line", s.where.line}, {"why", s.why}});
    j["by"] = main.Word();
    j["groups"] = ojson::array();
    for (const std::string& key : keys) {
      ojson g;
      const bool none = key.empty() && main.by.by != TBy::Day;
      g["group"] = none ? ojson() : ojson(main.Value(key));
      if (main.by.by == TBy::Image) g["image"] = main.groups.at(key).name;
      g.update(FiguresJson(main.Figures(key), o.files));
      j["groups"].push_back(g);
      if (gInterrupted) return stopped();
    }
    j["overall"] = FiguresJson(overall, o.files);
    Print(stdout, j.dump(-1, ' ', true, ojson::error_handler_t::replace) + "\n");
    std::fflush(stdout);
    return kExitOk;
  }

  Print(stdout, head + "\n");
  for (const std::string& key : keys) {
    const TFigures f = main.Figures(key);
    if (gInterrupted) return stopped();
    Print(stdout, "\n");
    PrintFigures(main.Title(key), f, reader);
  }
  Print(stdout, "\n");
  PrintFigures("overall (" + main.Counted() + ")", overall, reader);
  if (page) Print(stdout, "\npage: " + plat::ShownText(o.html) + "\n");
  std::fflush(stdout);
  return kExitOk;
}

constexpr TExitLine kReportExits[] = {
    {0, "the figures printed (and the page written)"},
    kExitLineUsage,
    {2, "a record file cannot be read, or the page cannot be written"},
};
}  // namespace

bool ReportByKnown(const std::string& text) {
  TGroupBy g;
  return !text.empty() && ByOf(text, g);
}

const TCommandRow kReportCommand{
    "report",
    TCommand::Report,
    takes::kFiles | takes::kReport | takes::kJson | takes::kLoud,
    "FILE... [--by station|tag|tag:KEY|image|day] [--since TIME] [--until TIME] [--csv | --json] "
    "[--html FILE]",
    "a line's figures from record files, per image (SHA-256, name) and overall: runs, devices "
    "(a USB serial, or each line without one), ok, failed by reason kind, stopped, first-pass "
    "yield, median and 95th percentile seconds of the ok runs, whole and per phase (the failed "
    "runs' apart), the slowest devices; lines cut short or not a record are counted and named, "
    "never fatal. --by: per station, per set of tags, per value of one tag (tag:lot), per image "
    "(the default) or per day (UTC) instead; --since/--until TIME (UTC, ISO 8601: "
    "2026-12-17T06:00): lines at or after, before it; --csv: one row per group and overall; "
    "--json: the same figures as one JSON object; --html FILE: also a page of its own (no "
    "script, nothing fetched) with the first-pass yield per day and per station and the phase "
    "times per day, written as a new file in FILE's place",
    kReportExits,
    ReportCommand};
