#include "Options.h"

#include <cctype>
#include <string>

#include "MemoryMap.h"
#include "Report.h"
#include "Result.h"

namespace {
enum Takes : unsigned {
  kFile = 1,         // one positional FILE or FIRMWARE
  kPort = 2,         // --port, needed
  kRetries = 4,      // --retries N
  kRegion = 8,       // --target T --region R, needed
  kTrace = 16,       // --trace FILE
  kPorts = 32,       // --port more than once
  kRecord = 64,      // --record FILE, --expect-sha256 HEX
  kWatch = 128,      // --match, --settle; --port not needed
  kRoots = 256,      // --dev-root, --sys-root (not in the usage: the tests' trees)
  kJson = 512,       // --json
  kFiles = 1024,     // FILE..., one or more
  kReport = 2048,    // --since, --until, --csv
  kRunCheck = 4096,  // --no-run-check
};

struct TCommandRow {
  const char* name;
  TCommand command;
  unsigned takes;
  const char* needs;  // said when something needed is missing
};

const TCommandRow kCommands[] = {
    {"update", TCommand::Update,
     kFile | kPort | kPorts | kRetries | kTrace | kRecord | kRoots | kRunCheck,
     "FIRMWARE and --port PORT"},
    {"verify", TCommand::Verify, kFile | kPort | kTrace | kRecord | kRoots | kRunCheck,
     "FIRMWARE and --port PORT"},
    {"watch", TCommand::Watch,
     kFile | kPort | kPorts | kRetries | kRecord | kWatch | kRoots | kRunCheck, "FIRMWARE"},
    {"report", TCommand::Report, kFiles | kReport, "one or more record FILEs"},
    {"list", TCommand::List, kRoots | kJson, ""},
    {"--version", TCommand::Version, 0, ""},
    {"--help", TCommand::Help, 0, ""},
    {"-h", TCommand::Help, 0, ""},
    {"help", TCommand::Help, 0, ""},
};

// A job command takes what its row in the job table asks for.
unsigned JobTakes(const TJobKindRow& row) {
  return kPort | kTrace | (row.file != TJobFile::None ? kFile : 0u) |
         (row.takesRegion ? kRegion : 0u);
}

std::string JobNeeds(const TJobKindRow& row) {
  std::string needs = row.takesRegion ? "--target T --region R " : "";
  if (row.file != TJobFile::None) needs += "FILE ";
  return needs + "--port PORT";
}

std::string Padded(std::string_view word, size_t width) {
  std::string s(word);
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

// Digits only, from 0 to most: no sign, no blanks, no overflow on the way.
bool Number(const std::string& text, int most, int& value) {
  if (text.empty()) return false;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const int digit = c - '0';
    if (digit > most || v > (most - digit) / 10) return false;
    v = v * 10 + digit;
  }
  value = v;
  return true;
}

// Seconds with at most three decimals ("3", "0.5"), as milliseconds from 0 to most.
bool Millis(const std::string& text, int mostMs, int& ms) {
  const size_t dot = text.find('.');
  const std::string whole = text.substr(0, dot);
  std::string part = dot == std::string::npos ? "" : text.substr(dot + 1);
  if (part.size() > 3 || (dot != std::string::npos && part.empty())) return false;
  part.resize(3, '0');
  int s = 0, frac = 0;
  if (!Number(whole, mostMs / 1000, s) || !Number(part, 999, frac)) return false;
  if (s * 1000 + frac > mostMs) return false;
  ms = s * 1000 + frac;
  return true;
}

bool Hex64(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

constexpr int kMaxSettleMs = 600 * 1000;

// A tag's key: letters, digits, '_' and '-', as a spreadsheet's column or jq's path takes it.
bool TagKey(const std::string& key) {
  if (key.empty()) return false;
  for (char c : key)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  return true;
}
}  // namespace

bool ParseOptions(const std::vector<std::string>& args, TOptions& o, std::string& error) {
  if (args.empty()) {
    error = "no command";
    return false;
  }
  const TCommandRow* row = nullptr;
  for (const TCommandRow& r : kCommands)
    if (args[0] == r.name) row = &r;
  const TJobKindRow* job = FindJobKind(args[0]);
  if (!row && !job) {
    error = "unknown command '" + args[0] + "'";
    return false;
  }
  o.command = row ? row->command : TCommand::Job;
  if (job) o.job = job->kind;
  const unsigned takes = row ? row->takes : JobTakes(*job);
  const std::string needsText = row ? std::string(row->needs) : JobNeeds(*job);
  auto needs = [&] {
    error = args[0] + " needs " + needsText;
    return false;
  };
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    if ((takes & kPort) && a == "--port" && hasValue) {
      o.ports.push_back(args[++i]);
    } else if ((takes & kRetries) && a == "--retries" && hasValue) {
      if (!Number(args[++i], kMaxRetries, o.retries)) {
        error = "--retries takes a number from 0 to " + std::to_string(kMaxRetries);
        return false;
      }
    } else if ((takes & kRecord) && a == "--record" && hasValue) {
      o.record = args[++i];
    } else if ((takes & kRecord) && a == "--expect-sha256" && hasValue) {
      o.expectSha256 = args[++i];
      if (!Hex64(o.expectSha256)) {
        error = "--expect-sha256 takes the image's SHA-256 as 64 hex digits";
        return false;
      }
    } else if ((takes & kRecord) && a == "--station" && hasValue) {
      o.station = args[++i];
      if (o.station.empty()) {
        error = "--station takes the station's name";
        return false;
      }
    } else if ((takes & kRecord) && a == "--tag" && hasValue) {
      const std::string& tag = args[++i];
      const size_t eq = tag.find('=');
      const std::string key = tag.substr(0, eq);
      if (eq == std::string::npos || !TagKey(key)) {
        error = "--tag takes KEY=VALUE, KEY of letters, digits, '_' and '-' (lot=L2417)";
        return false;
      }
      for (const auto& [k, v] : o.tags)
        if (k == key) {
          error = "--tag " + key + " is given twice";
          return false;
        }
      o.tags.emplace_back(key, tag.substr(eq + 1));
    } else if ((takes & kReport) && (a == "--since" || a == "--until") && hasValue) {
      std::string& bound = a == "--since" ? o.since : o.until;
      if (!RecordTime(args[++i], bound)) {
        error = a + " takes a UTC time in ISO 8601 (2026-12-17, 2026-12-17T06:00, " +
                "2026-12-17T06:00:00Z)";
        return false;
      }
    } else if ((takes & kReport) && a == "--csv") {
      o.csv = true;
    } else if ((takes & kFiles) && a.rfind("--", 0) != 0) {
      o.files.push_back(a);
    } else if ((takes & kWatch) && a == "--match" && hasValue) {
      o.match.push_back(args[++i]);
    } else if ((takes & kWatch) && a == "--settle" && hasValue) {
      if (!Millis(args[++i], kMaxSettleMs, o.settleMs)) {
        error = "--settle takes seconds from 0 to 600 (3, 0.5)";
        return false;
      }
    } else if ((takes & kWatch) && a == "--poll-ms" && hasValue) {
      // Not in the usage: the tests look more often than a station needs to.
      if (!Number(args[++i], 5000, o.pollMs) || o.pollMs < 10) {
        error = "--poll-ms takes 10 to 5000";
        return false;
      }
    } else if ((!row || (row->command != TCommand::Help && row->command != TCommand::Version)) &&
               (a == "-q" || a == "--quiet" || a == "-v" || a == "--verbose")) {
      o.verbosity = a == "-q" || a == "--quiet" ? -1 : 1;
    } else if ((takes & kRunCheck) && a == "--no-run-check") {
      o.runCheck = false;
    } else if ((takes & kJson) && a == "--json") {
      o.json = true;
    } else if ((takes & kRoots) && a == "--dev-root" && hasValue) {
      o.devRoot = args[++i];  // not in the usage: the tests' folder of port names
    } else if ((takes & kRoots) && a == "--sys-root" && hasValue) {
      o.sysRoot = args[++i];  // not in the usage: the tests' tree of USB identities
    } else if ((takes & kTrace) && a == "--trace" && hasValue) {
      o.trace = args[++i];
    } else if ((takes & kRegion) && a == "--target" && hasValue) {
      if (!Number(args[++i], kTargets[std::size(kTargets) - 1].number, o.target)) {
        error = "--target takes 0 or 1";
        return false;
      }
    } else if ((takes & kRegion) && a == "--region" && hasValue) {
      if (!Number(args[++i], 255, o.region)) {
        error = "--region takes a region number (" + RegionsText() + ")";
        return false;
      }
    } else if ((takes & kFile) && o.file.empty() && a.rfind("--", 0) != 0) {
      o.file = a;
    } else if (!hasValue &&
               (a == "--port" || a == "--target" || a == "--region" || a == "--trace" ||
                a == "--record" || a == "--expect-sha256" || a == "--match" || a == "--settle" ||
                a == "--station" || a == "--tag" || a == "--since" || a == "--until")) {
      return needs();
    } else {
      error = "unexpected argument '" + a + "'";
      return false;
    }
  }
  if ((takes & kPort) && !(takes & kWatch) && o.ports.empty()) return needs();
  if (!(takes & kPorts) && o.ports.size() > 1) {
    error = args[0] + " takes one --port";
    return false;
  }
  if ((takes & kFile) && o.file.empty()) return needs();
  if ((takes & kFiles) && o.files.empty()) return needs();
  if ((!o.station.empty() || !o.tags.empty()) && o.record.empty()) {
    error = "--station and --tag go into the record: give --record FILE too";
    return false;
  }
  if ((takes & kRegion) && (o.target < 0 || o.region < 0)) return needs();
  if ((takes & kRegion) && !FindRegion(o.target, o.region)) {
    error = "target " + std::to_string(o.target) + " has no region " + std::to_string(o.region) +
            " (" + RegionsText() + ")";
    return false;
  }
  for (size_t i = 0; i < o.ports.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      if (o.ports[i] == o.ports[j]) {
        error = "port " + o.ports[i] + " is given twice";
        return false;
      }
  return true;
}

std::string Usage() {
  std::string u =
      "usage: qxflash update FIRMWARE --port PORT [--port PORT ...] [--retries N]\n"
      "                      [--no-run-check]\n"
      "       qxflash verify FIRMWARE --port PORT [--no-run-check]\n"
      "       qxflash watch FIRMWARE [--match PATTERN ...] [--port PORT ...] [--settle S]\n";
  for (const TJobKindRow& row : kJobKinds)
    u += "       qxflash " + std::string(row.name) + " " + JobNeeds(row) + "\n";
  u += "       qxflash report FILE... [--since TIME] [--until TIME] [--csv]\n"
       "       qxflash list [--json]\n"
       "       qxflash --version | --help\n"
       "       (update, verify";
  for (const TJobKindRow& row : kJobKinds) u += ", " + std::string(row.name);
  u += " also take --trace FILE; update, verify and\n"
       "       watch also take --record FILE, --expect-sha256 HEX, --station NAME and\n"
       "       --tag KEY=VALUE ...)\n"
       "\n"
       "  update   bring the analyzer into its bootloader, write FIRMWARE (a .sim image) into it,\n"
       "           read it back, compare, start the new firmware and ask it for its status until\n"
       "           it answers (at most 5 s; \"running: CAN-ANALYZER VER ...\"); with several\n"
       "           --port, all devices at once, each line prefixed with its port, and a summary\n"
       "  verify   read region 0 back over FIRMWARE's length and compare; nothing is written; a\n"
       "           device found running its firmware is started again and asked (as update),\n"
       "           one found in its bootloader stays there\n"
       "  watch    a station: updates every analyzer that is plugged in (and those there at the\n"
       "           start), several at once, each once per plug; a device that failed or does not\n"
       "           answer is reported once and left alone until it is plugged in again. Ports are\n"
       "           looked at every 0.5 s without opening them; without --match only USB serial\n"
       "           ports (ttyACM*, ttyUSB*; on Windows COM ports of USB devices). One line per\n"
       "           device (port, result, seconds, identity, reason) and the tally; Ctrl-C ends\n";
  for (const TJobKindRow& row : kJobKinds)
    u += "  " + Padded(row.name, 9) + std::string(row.summary) + "\n";
  u +=
      "  report   a line's figures from record files, per image (SHA-256, name) and overall:\n"
      "           runs, devices (a USB serial, or each line without one), ok, failed by reason\n"
      "           kind, stopped, first-pass yield, median and 95th percentile seconds of each\n"
      "           phase, the slowest devices; lines cut short or not a record are counted and\n"
      "           named, never fatal. --since/--until TIME (UTC, ISO 8601: 2026-12-17T06:00):\n"
      "           lines at or after, before it; --csv: one row per image and overall\n"
      "  list     print the serial ports found, one a line: the name for --port, and where\n"
      "           the system tells without opening the port, the USB vendor:product,\n"
      "           manufacturer, product, serial number and place, and the programs holding it\n"
      "           (\"in use by minicom (pid 4242)\"); --json: one JSON object a line\n"
      "  --port   the port as listed (ttyACM0) or a device path\n"
      "  --retries N  run the sequence up to N more times when it fails (0 to 100, default 0);\n"
      "           the check that the new firmware answers is not repeated\n"
      "  --no-run-check  (update, watch, verify) send the run request, do not ask the firmware\n"
      "  --trace FILE  record every frame sent and every reply received into FILE, a plain file "
      "or\n"
      "           a new name, never the command's own file (with several ports one file each, the\n"
      "           port in its name: FILE-ttyACM0.log for FILE.log); a trace the disk cannot take\n"
      "           whole is named at the end, the run goes on\n"
      "  --match PATTERN  watch only ports whose name matches (ttyACM*, COM1?); more than once\n"
      "           for several patterns\n"
      "  watch --port PORT  watch this port too; a network port (rfc2217://HOST:PORT) counts as\n"
      "           present while its device answers the status request\n"
      "  --settle S  a port gone and back within S seconds (default 3) is the same plug, not\n"
      "           updated again (a device may re-enumerate after the boot order); gone longer, or\n"
      "           back with another USB serial number, it is a new plug\n"
      "  --record FILE  append one JSON line per device run: time (UTC), host, tool version,\n"
      "           station, tags, port, USB identity, image path, size and SHA-256, the\n"
      "           device's versions, result, reason, exit, seconds, each phase's seconds,\n"
      "           bytes, the read-back's SHA-256, warnings; an existing FILE must be a record\n"
      "           of qxflash (anything else: exit 2)\n"
      "  --station NAME  --tag KEY=VALUE  copied into every record line (tags: lot, operator,\n"
      "           order...; KEY of letters, digits, '_' and '-', each once)\n"
      "  --expect-sha256 HEX  the image's SHA-256 must be HEX, checked before any device is\n"
      "           touched (exit 2, both named); the image is read once and sent from memory\n"
      "  --target T --region R  the memory map:\n";
  for (const TTarget& t : kTargets) {
    u += "           target " + std::to_string(t.number) + ":";
    for (size_t i = 0; i < t.regions.size(); ++i) {
      const TRegion& r = t.regions[i];
      u += " region " + std::to_string(i) + " " + Hex(r.first, 5) + "-" + Hex(r.last, 5);
      if (&r == &FirmwareRegion()) u += " (the firmware)";
      if (i + 1 < t.regions.size()) u += ",";
    }
    u += "\n";
  }
  u += "\n";
  std::string jobs;
  for (const TJobKindRow& row : kJobKinds) {
    if (!jobs.empty()) jobs += &row == &kJobKinds[std::size(kJobKinds) - 1] ? " and " : ", ";
    jobs += row.name;
  }
  u +=
      jobs +
      " check the protection word first and leave the device in its\n"
      "bootloader; Ctrl-C stops the running job and closes its file.\n"
      "\n"
      "Exit status: 0 done (update: written and verified); 1 usage; 2 file unusable; 3 port\n"
      "failure; 4 no bootloader answered; 5 device protected; 6 verification failed (verify: the\n"
      "first differing offset is named); 7 the job did not run to its end; 8 some of several\n"
      "devices failed (the summary says which); 9 the image was verified, but the device does not\n"
      "start it (wrong image for this hardware, or the device needs a power cycle); 130 stopped\n"
      "by Ctrl-C, the terminal closed\n"
      "(SIGHUP) or SIGTERM, the running jobs ended and their ports freed first.\n"
      "watch: runs until Ctrl-C (or SIGHUP, SIGTERM), which stops the running updates (reported\n"
      "as stopped) and exits 130; 2 when the image, its hash or the record file is unusable at "
      "the start (no\n"
      "device touched), or when the record file fails later (no new device is started, the\n"
      "running ones end first); 1 usage.\n";
  return u;
}
