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
  std::optional<double> seconds;
  std::optional<double> phases[kPhaseCount];
};

enum class TLineIs { Run, NotRecord, Cut, Invalid };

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
TLineIs RunOf(const json& j, TRun& r) {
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
  if (!SecondsOf(j, "seconds", r.seconds)) return TLineIs::Invalid;
  for (auto& p : r.phases) p.reset();
  if (const auto phases = j.find("phases"); phases != j.end() && phases->is_object())
    for (size_t i = 0; i < kPhaseCount; ++i)
      if (!SecondsOf(*phases, kPhases[i], r.phases[i])) return TLineIs::Invalid;
  return TLineIs::Run;
}

TLineIs LineOf(const std::string& line, TRun& r) {
  const json j = json::parse(line, nullptr, false);
  if (!j.is_discarded()) return RunOf(j, r);
  // NaN and Infinity are no JSON: a line of this tool that holds them is invalid, not cut.
  const std::string rewritten = WithoutNonNumbers(line);
  if (!rewritten.empty()) {
    const json k = json::parse(rewritten, nullptr, false);
    if (!k.is_discarded() && RunOf(k, r) != TLineIs::NotRecord) return TLineIs::Invalid;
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
struct TImageRuns {
  std::string name;  // the image file's name it had last
  size_t runs = 0, withoutSerial = 0, okWithoutSerial = 0, ok = 0, failed = 0, stopped = 0;
  std::map<std::string, size_t> kinds;
  TSamples total, phases[kPhaseCount];
  // Kept for every device: as small as it goes (no texts but the serial that is its key).
  struct TDevice {
    TFirst first;
    double slowSeconds = -1;  // below 0: no run of it timed
    int64_t slowTime = 0;
    uint64_t slowSeq = 0;
    TWhere slowWhere;
    TSlow Slowest() const { return {slowSeconds, slowTime, slowSeq, slowWhere, {}}; }
  };
  std::unordered_map<std::string, TDevice> devices;
  std::vector<TSlow> slowWithoutSerial;  // the slowest few, slowest first

  void Add(const TRun& r, const TSlow& at) {
    ++runs;
    if (r.result == "ok") ++ok;
    if (r.result == "stopped") ++stopped;
    if (r.result == "failed") {
      ++failed;
      ++kinds[r.kind];
    }
    if (r.seconds) total.Add(*r.seconds);
    for (size_t i = 0; i < kPhaseCount; ++i)
      if (r.phases[i]) phases[i].Add(*r.phases[i]);
    if (r.serial.empty()) {
      ++withoutSerial;
      if (r.result == "ok") ++okWithoutSerial;
      if (r.seconds) {
        slowWithoutSerial.push_back(at);
        std::stable_sort(slowWithoutSerial.begin(), slowWithoutSerial.end(), Slower);
        if (slowWithoutSerial.size() > kSlowestShown) slowWithoutSerial.pop_back();
      }
      return;
    }
    auto [it, fresh] = devices.try_emplace(r.serial);
    TDevice& d = it->second;
    if (fresh || d.first.Before(at.time, at.seq)) d.first = {at.time, at.seq, r.result == "ok"};
    if (r.seconds && (d.slowSeconds < 0 || Slower(at, d.Slowest()))) {
      d.slowSeconds = at.seconds;
      d.slowTime = at.time;
      d.slowSeq = at.seq;
      d.slowWhere = at.where;
    }
  }

  // The slowest run of each device, slowest first, at most kSlowestShown; with their serials
  // (empty: none).
  std::vector<std::pair<TSlow, std::string>> Slowest() const {
    std::vector<std::pair<TSlow, std::string>> v;
    for (const TSlow& s : slowWithoutSerial) v.emplace_back(s, std::string());
    for (const auto& [serial, d] : devices)
      if (d.slowSeconds >= 0) {
        v.emplace_back(d.Slowest(), serial);
        std::sort(v.begin(), v.end(),
                  [](const auto& a, const auto& b) { return Slower(a.first, b.first); });
        if (v.size() > kSlowestShown) v.pop_back();
      }
    std::sort(v.begin(), v.end(),
              [](const auto& a, const auto& b) { return Slower(a.first, b.first); });
    if (v.size() > kSlowestShown) v.resize(kSlowestShown);
    return v;
  }
};

struct TFigures {
  size_t runs = 0, devices = 0, withoutSerial = 0, ok = 0, failed = 0, stopped = 0;
  size_t firstOk = 0;
  std::map<std::string, size_t> kinds;
  TSpread total;
  TSpread phases[kPhaseCount];
  std::vector<std::pair<TSlow, std::string>> slowest;
};

const TFirst& FirstOf(const TFirst& f) { return f; }
const TFirst& FirstOf(const TImageRuns::TDevice& d) { return d.first; }

// The figures of the images given: one, or all of them (overall). firsts: each serial's first
// run over these images.
template <typename Firsts>
TFigures FiguresOf(const std::vector<const TImageRuns*>& images, const Firsts& firsts) {
  TFigures f;
  for (const TImageRuns* m : images) {
    f.runs += m->runs;
    f.withoutSerial += m->withoutSerial;
    f.firstOk += m->okWithoutSerial;
    f.ok += m->ok;
    f.failed += m->failed;
    f.stopped += m->stopped;
    for (const auto& [kind, n] : m->kinds) f.kinds[kind] += n;
  }
  f.devices = f.withoutSerial + firsts.size();
  for (const auto& [serial, first] : firsts) f.firstOk += FirstOf(first).ok;
  auto spread = [&](auto sample) {
    std::vector<double> v;
    size_t n = 0;
    for (const TImageRuns* m : images) n += sample(*m).Size();
    v.reserve(n);
    for (const TImageRuns* m : images) sample(*m).AppendTo(v);
    return Spread(std::move(v));
  };
  f.total = spread([](const TImageRuns& m) -> const TSamples& { return m.total; });
  for (size_t i = 0; i < kPhaseCount; ++i)
    f.phases[i] = spread([i](const TImageRuns& m) -> const TSamples& { return m.phases[i]; });
  // A device's slowest run over all images is among the slowest few of the image it was in.
  std::vector<std::pair<TSlow, std::string>> all;
  for (const TImageRuns* m : images) {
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
  std::snprintf(row, sizeof row, "  %-11s %9s %9s %6s\n", "seconds", "median", "p95", "runs");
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

std::string CsvRow(const std::string& scope, const std::string& image, const std::string& sha,
                   const TFigures& f) {
  std::string row = CsvField(scope) + "," + CsvField(image) + "," + CsvField(sha);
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
  return row + "\n";
}

std::string CsvHeader() {
  std::string h =
      "scope,image,sha256,runs,devices,lines_without_serial,ok,failed,stopped,first_pass_ok,"
      "first_pass_yield_percent,failed_by_kind,total_median,total_p95";
  for (const char* p : kPhases) h += std::string(",") + p + "_median," + p + "_p95";
  return h + "\n";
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
int ReportCommand(const TOptions& o) {
  Terminal term;
  auto stopped = [&] {
    term.Reason(StopWords() + ": no report");
    return kExitInterrupted;
  };
  struct TSkipped {
    TWhere where;
    const char* why;
  };
  std::vector<TSkipped> skipped;  // the first kSkippedNamed
  size_t skippedCount = 0, lines = 0, outside = 0, taken = 0;
  std::vector<std::string> order;  // the images by their hash, in the order first seen
  std::map<std::string, TImageRuns> images;
  std::unordered_map<std::string, TFirst> firstsOverall;
  uint64_t seq = 0;
  TRun run;
  for (uint32_t file = 0; file < o.files.size(); ++file) {
    uint64_t number = 0;
    auto onLine = [&](std::string& line, bool tooLong) {
      ++number;
      ++lines;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const TWhere where{file, number};
      const TLineIs is = tooLong ? TLineIs::NotRecord : LineOf(line, run);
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
      auto [it, fresh] = images.try_emplace(run.sha256);
      if (fresh) order.push_back(run.sha256);
      it->second.name = run.image;
      it->second.Add(run, at);
      if (!run.serial.empty()) {
        auto [f, added] = firstsOverall.try_emplace(run.serial);
        if (added || f->second.Before(at.time, at.seq))
          f->second = {at.time, at.seq, run.result == "ok"};
      }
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

  std::vector<const TImageRuns*> all;
  for (const std::string& sha : order) all.push_back(&images.at(sha));
  auto imageFigures = [&](const std::string& sha) {
    const TImageRuns& m = images.at(sha);
    return FiguresOf({&m}, m.devices);
  };

  if (o.csv) {
    // The table alone on stdout: what was left out goes to stderr.
    if (skippedCount)
      term.Reason(std::to_string(skippedCount) + " record lines skipped: " + skippedText);
    std::string csv = CsvHeader();
    for (const std::string& sha : order) {
      csv += CsvRow("image", images.at(sha).name, sha, imageFigures(sha));
      if (gInterrupted) return stopped();
    }
    csv += CsvRow("overall", "", "", FiguresOf(all, firstsOverall));
    if (gInterrupted) return stopped();
    Print(stdout, csv);
    std::fflush(stdout);
    return kExitOk;
  }

  std::string head = "records: " + std::to_string(o.files.size()) +
                     (o.files.size() == 1 ? " file, " : " files, ") + std::to_string(lines) +
                     " lines, " + std::to_string(taken) + " taken";
  if (outside) head += ", " + std::to_string(outside) + " outside --since/--until";
  head += ", " + std::to_string(skippedCount) + " skipped";
  if (skippedCount) head += " (" + skippedText + ")";
  Print(stdout, head + "\n");
  for (const std::string& sha : order) {
    const TFigures f = imageFigures(sha);
    if (gInterrupted) return stopped();
    Print(stdout, "\n");
    PrintFigures("image " +
                     (sha.empty() ? std::string("without a SHA-256") : plat::ShownText(sha)) +
                     "  " + plat::ShownText(images.at(sha).name),
                 f, reader);
  }
  const TFigures f = FiguresOf(all, firstsOverall);
  if (gInterrupted) return stopped();
  Print(stdout, "\n");
  PrintFigures(
      "overall (" + std::to_string(order.size()) + (order.size() == 1 ? " image)" : " images)"), f,
      reader);
  std::fflush(stdout);
  return kExitOk;
}

constexpr TExitLine kReportExits[] = {
    {0, "the figures printed"},
    kExitLineUsage,
    {2, "a record file cannot be read"},
};
}  // namespace

const TCommandRow kReportCommand{
    "report",
    TCommand::Report,
    takes::kFiles | takes::kReport | takes::kLoud,
    "FILE... [--since TIME] [--until TIME] [--csv]",
    "a line's figures from record files, per image (SHA-256, name) and overall: runs, devices "
    "(a USB serial, or each line without one), ok, failed by reason kind, stopped, first-pass "
    "yield, median and 95th percentile seconds of each phase, the slowest devices; lines cut "
    "short or not a record are counted and named, never fatal. --since/--until TIME (UTC, ISO "
    "8601: 2026-12-17T06:00): lines at or after, before it; --csv: one row per image and "
    "overall",
    kReportExits,
    ReportCommand};
