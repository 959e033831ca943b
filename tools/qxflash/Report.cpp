#include "Report.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Exit.h"
#include "Terminal.h"
#include "files/Files.h"

namespace {
using json = nlohmann::json;

constexpr size_t kSkippedNamed = 20;  // skipped lines named one by one; beyond, only counted
constexpr size_t kSlowestShown = 3;
constexpr double kP95 = 0.95;

// The phases of a version 2 line, in the record's order, with the total first.
const char* const kPhases[] = {"handshake", "protection", "write",
                               "read_back", "compare",    "run_check"};
constexpr size_t kPhaseCount = std::size(kPhases);

struct TRun {
  std::string time;    // as the record writes it
  std::string where;   // "file:line"
  std::string serial;  // empty: the line names no USB serial
  std::string port;
  std::string sha256;
  std::string image;   // the image file's name
  std::string result;  // "ok", "failed", "stopped"
  std::string kind;    // a failure's reason kind
  std::optional<double> seconds;
  std::optional<double> phases[kPhaseCount];
};

struct TSkipped {
  std::string where;
  const char* why;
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

std::optional<double> Number(const json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::string Text(const json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A line this tool wrote, in any version: an object naming the tool, a time as the record
// writes it, and one of the three results. Cut lines and other files' lines are none.
std::optional<TRun> RunOf(const std::string& line, const std::string& where) {
  const json j = json::parse(line, nullptr, false);
  if (!j.is_object() || Text(j, "tool") != "qxflash") return std::nullopt;
  TRun r;
  r.where = where;
  r.time = Text(j, "time");
  std::string normal;
  if (!RecordTime(r.time, normal) || normal != r.time) return std::nullopt;
  r.result = Text(j, "result");
  if (r.result != "ok" && r.result != "failed" && r.result != "stopped") return std::nullopt;
  if (const auto usb = j.find("usb"); usb != j.end() && usb->is_object())
    r.serial = Text(*usb, "serial");
  r.port = Text(j, "port");
  if (const auto image = j.find("image"); image != j.end() && image->is_object()) {
    r.sha256 = Text(*image, "sha256");
    r.image = plat::Utf8Of(plat::PathOf(Text(*image, "path")).filename());
  }
  if (const auto reason = j.find("reason"); reason != j.end() && reason->is_object())
    r.kind = Text(*reason, "kind");
  if (r.result == "failed" && r.kind.empty()) r.kind = "unknown";
  r.seconds = Number(j, "seconds");
  if (const auto phases = j.find("phases"); phases != j.end() && phases->is_object())
    for (size_t i = 0; i < kPhaseCount; ++i) r.phases[i] = Number(*phases, kPhases[i]);
  return r;
}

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

struct TFigures {
  size_t runs = 0, devices = 0, withoutSerial = 0, ok = 0, failed = 0, stopped = 0;
  size_t firstOk = 0;
  std::map<std::string, size_t> kinds;
  TSpread total;
  TSpread phases[kPhaseCount];
  std::vector<const TRun*> slowest;
};

// The runs in time order (the files' order where times tie).
TFigures FiguresOf(std::vector<const TRun*> runs) {
  std::stable_sort(runs.begin(), runs.end(),
                   [](const TRun* a, const TRun* b) { return a->time < b->time; });
  TFigures f;
  f.runs = runs.size();
  std::set<std::string> seen;
  std::vector<double> total, phases[kPhaseCount];
  for (const TRun* r : runs) {
    // A device is its USB serial; a line without one is a device of its own.
    const bool first = r->serial.empty() || seen.insert(r->serial).second;
    if (r->serial.empty()) ++f.withoutSerial;
    if (first) {
      ++f.devices;
      if (r->result == "ok") ++f.firstOk;
    }
    if (r->result == "ok") ++f.ok;
    if (r->result == "stopped") ++f.stopped;
    if (r->result == "failed") {
      ++f.failed;
      ++f.kinds[r->kind];
    }
    if (r->seconds) total.push_back(*r->seconds);
    for (size_t i = 0; i < kPhaseCount; ++i)
      if (r->phases[i]) phases[i].push_back(*r->phases[i]);
  }
  f.total = Spread(total);
  for (size_t i = 0; i < kPhaseCount; ++i) f.phases[i] = Spread(phases[i]);
  // The slowest run of each device, slowest first.
  std::vector<const TRun*> bySeconds;
  for (const TRun* r : runs)
    if (r->seconds) bySeconds.push_back(r);
  std::stable_sort(bySeconds.begin(), bySeconds.end(),
                   [](const TRun* a, const TRun* b) { return *a->seconds > *b->seconds; });
  std::set<std::string> shown;
  for (const TRun* r : bySeconds) {
    if (f.slowest.size() == kSlowestShown) break;
    if (!r->serial.empty() && !shown.insert(r->serial).second) continue;
    f.slowest.push_back(r);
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

std::string Kinds(const TFigures& f, const char* between, const char* join) {
  std::string text;
  for (const auto& [kind, n] : f.kinds)
    text += (text.empty() ? "" : join) + kind + between + std::to_string(n);
  return text;
}

std::string DeviceName(const TRun& r) {
  return r.serial.empty() ? r.port + " (no serial)" : r.serial;
}

void PrintFigures(const std::string& title, const TFigures& f) {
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
    for (const TRun* r : f.slowest)
      t += (r == f.slowest.front() ? " " : "; ") + DeviceName(*r) + " " +
           Format("%.1f", *r->seconds) + " s (" + r->time + ", " + r->where + ")";
    t += "\n";
  }
  Print(stdout, t);
}

std::string CsvField(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string q = "\"";
  for (char c : s) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}

std::string CsvRow(const std::string& scope, const std::string& image, const std::string& sha,
                   const TFigures& f) {
  std::string row = scope + "," + CsvField(image) + "," + sha;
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

// The whole file, or false with the reason.
bool ReadWhole(const std::string& path, std::string& text, std::string& why) {
  plat::TOpened f = plat::OpenFile(path, plat::TOpenMode::Read);
  if (!f.file) {
    why = "the record file " + f.reason;
    return false;
  }
  char piece[65536];
  size_t n;
  while ((n = std::fread(piece, 1, sizeof piece, f.file)) > 0) text.append(piece, n);
  const bool failed = std::ferror(f.file) != 0;
  std::fclose(f.file);
  if (failed) why = "the record file " + path + " could not be read to its end: check the disk";
  return !failed;
}
}  // namespace

bool RecordTime(const std::string& text, std::string& normalized) {
  int year, month, day, hour = 0, minute = 0, second = 0;
  if (!Digits(text, 0, 4, 0, 9999, year) || text.size() < 10 || text[4] != '-' ||
      !Digits(text, 5, 2, 1, 12, month) || text[7] != '-' || !Digits(text, 8, 2, 1, 31, day))
    return false;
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

int ReportCommand(const TOptions& o) {
  Terminal term;
  std::vector<TRun> runs;
  std::vector<TSkipped> skipped;
  size_t lines = 0, outside = 0;
  for (const std::string& path : o.files) {
    std::string text, why;
    if (!ReadWhole(path, text, why)) {
      term.Reason(why);
      return kExitImage;
    }
    size_t number = 0;
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      const bool whole = end != std::string::npos;
      if (!whole) end = text.size();
      std::string line = text.substr(at, end - at);
      at = end + 1;
      ++number;
      ++lines;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const std::string where = path + ":" + std::to_string(number);
      std::optional<TRun> run = RunOf(line, where);
      if (!run) {
        // A line that begins as this tool's lines do but does not end so was cut (a crash
        // mid-write, a copy cut short).
        const bool cut = line.rfind("{\"time\":\"", 0) == 0 && !json::accept(line);
        skipped.push_back({where, cut ? "cut short" : "not a record line"});
        continue;
      }
      if ((!o.since.empty() && run->time < o.since) || (!o.until.empty() && run->time >= o.until)) {
        ++outside;
        continue;
      }
      runs.push_back(std::move(*run));
    }
  }

  std::string skippedText;
  for (size_t i = 0; i < skipped.size() && i < kSkippedNamed; ++i)
    skippedText += (i ? ", " : "") + skipped[i].where + " " + skipped[i].why;
  if (skipped.size() > kSkippedNamed)
    skippedText += " and " + std::to_string(skipped.size() - kSkippedNamed) + " more";

  // Per image by its hash, in the order first seen; then all of them.
  std::vector<std::string> order;
  std::map<std::string, std::vector<const TRun*>> byImage;
  std::vector<const TRun*> all;
  for (const TRun& r : runs) {
    if (!byImage.count(r.sha256)) order.push_back(r.sha256);
    byImage[r.sha256].push_back(&r);
    all.push_back(&r);
  }
  auto imageName = [&](const std::string& sha) {
    const std::vector<const TRun*>& v = byImage[sha];
    return v.back()->image;  // the name it had last
  };

  if (o.csv) {
    // The table alone on stdout: what was left out goes to stderr.
    if (!skipped.empty())
      term.Reason(std::to_string(skipped.size()) + " record lines skipped: " + skippedText);
    std::string csv = CsvHeader();
    for (const std::string& sha : order)
      csv += CsvRow("image", imageName(sha), sha, FiguresOf(byImage[sha]));
    csv += CsvRow("overall", "", "", FiguresOf(all));
    Print(stdout, csv);
    return kExitOk;
  }

  std::string head = "records: " + std::to_string(o.files.size()) +
                     (o.files.size() == 1 ? " file, " : " files, ") + std::to_string(lines) +
                     " lines, " + std::to_string(runs.size()) + " taken";
  if (outside) head += ", " + std::to_string(outside) + " outside --since/--until";
  head += ", " + std::to_string(skipped.size()) + " skipped";
  if (!skipped.empty()) head += " (" + skippedText + ")";
  Print(stdout, head + "\n");
  for (const std::string& sha : order) {
    Print(stdout, "\n");
    PrintFigures(
        "image " + (sha.empty() ? std::string("without a SHA-256") : sha) + "  " + imageName(sha),
        FiguresOf(byImage[sha]));
  }
  Print(stdout, "\n");
  PrintFigures(
      "overall (" + std::to_string(order.size()) + (order.size() == 1 ? " image)" : " images)"),
      FiguresOf(all));
  std::fflush(stdout);
  return kExitOk;
}
