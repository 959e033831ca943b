#include "Options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "CommandTable.h"
#include "MemoryMap.h"
#include "Report.h"
#include "Result.h"

namespace {
using namespace takes;

constexpr TExitLine kHelpExits[] = {{0, "the usage printed"}, kExitLineUsage};
const TCommandRow kHelpCommand{
    "help",
    TCommand::Help,
    0,
    "[COMMAND]",
    "this text, or with COMMAND that command's (as qxflash COMMAND --help)",
    kHelpExits};
const TCommandRow kVersionFlag{"--version", TCommand::Version, 0, "", "", {}};
const TCommandRow kHelpFlag{"--help", TCommand::Help, 0, "", "", {}};
const TCommandRow kHelpShortFlag{"-h", TCommand::Help, 0, "", "", {}};

// The rows of the commands with a name (the single jobs come from the job table), then the
// parser's own words.
const TCommandRow* const kCommands[] = {&kUpdateCommand, &kVerifyCommand, &kWatchCommand,
                                        &kReportCommand, &kListCommand,   &kHelpCommand,
                                        &kVersionFlag,   &kHelpFlag,      &kHelpShortFlag};

// Words that other tools use for a command of this one.
const std::pair<const char*, const char*> kOtherNames[] = {
    {"flash", "update"}, {"program", "update"}, {"upgrade", "update"}, {"ports", "list"}};

const TCommandRow* FindCommand(std::string_view name) {
  for (const TCommandRow* r : kCommands)
    if (name == r->name) return r;
  return nullptr;
}

// The options as the parser reads them. Every one with a value takes one word per use, so a
// repeated --port never swallows the FIRMWARE after it; given twice, the last use counts (but
// --port, --match and --tag, which keep every use).
struct TOptionRow {
  const char* names;  // short and long, as the parser spells them; the last is the key
  const char* value;  // the value's name; nullptr: a flag
  unsigned takes;     // the commands that take it
  bool seam = false;  // not in the usage nor suggested: the tests' own
};

const TOptionRow kOptions[] = {
    {"-p,--port", "PORT", kPort},
    {"--retries", "N", kRetries},
    {"--record", "FILE", kRecord},
    {"--expect-sha256", "HEX", kRecord},
    {"--station", "NAME", kRecord},
    {"--tag", "KEY=VALUE", kRecord},
    {"--since", "TIME", kReport},
    {"--until", "TIME", kReport},
    {"--csv", nullptr, kReport},
    {"--by", "WHAT", kReport},
    {"--html", "FILE", kReport},
    {"--match", "PATTERN", kWatch},
    {"--settle", "S", kWatch},
    {"--poll-ms", "MS", kWatch, true},  // the tests look more often than a station needs to
    {"--no-run-check", nullptr, kRunCheck},
    {"--force", nullptr, kForce},
    {"--json", nullptr, kJson | kResults},
    {"--dev-root", "DIR", kRoots, true},  // the tests' folder of port names
    {"--sys-root", "DIR", kRoots, true},  // the tests' tree of USB identities
    {"--trace", "FILE", kTrace},
    {"--target", "T", kRegion},
    {"--region", "R", kRegion},
    {"-q,--quiet", nullptr, kLoud},
    {"-v,--verbose", nullptr, kLoud},
};

std::string Key(const TOptionRow& row) {
  const std::string names = row.names;
  return names.substr(names.rfind(',') + 1);  // npos + 1: the whole
}

// The usage's paragraphs on the options, each with the commands it is shown for.
struct THelpRow {
  unsigned takes;
  const char* term;  // "-p, --port PORT"
  const char* text;
};

const THelpRow kHelpRows[] = {
    {kPort, "-p, --port PORT", "the port as listed (ttyACM0) or a device path; --port=PORT too"},
    {kRetries, "--retries N",
     "when the update fails, try it again up to N more times (0 to 100, default 0): the "
     "handshake when no bootloader answers or the link's port does not open, the sequence from "
     "the protection check when one of its steps fails. Not tried again: a protected device, a "
     "port that is missing, busy or not allowed, Ctrl-C, and the check that the new firmware "
     "answers (the image is in the device)"},
    {kRunCheck, "--no-run-check",
     "(update, watch, verify) send the run request, do not ask the firmware"},
    {kForce, "--force",
     "(update, watch, verify) use FIRMWARE even when it is plainly not a raw image (an ELF, "
     "Intel HEX, S-record or UF2 file, an archive, a picture, a PDF, text), which is refused "
     "otherwise before any device is touched (exit 2)"},
    {kTrace, "--trace FILE",
     "record every frame sent and every reply received into FILE, a plain file or a new name, "
     "never the command's own file (with several ports one file each, the port in its name: "
     "FILE-ttyACM0.log for FILE.log); a trace the disk cannot take whole is named at the end, "
     "the run goes on"},
    {kWatch, "--match PATTERN",
     "watch only ports whose name matches (ttyACM*, COM1?); more than once for several "
     "patterns"},
    {kWatch, "watch --port PORT",
     "watch this port too; a network port (rfc2217://HOST:PORT) counts as present while its "
     "device answers the status request"},
    {kWatch, "--settle S",
     "a port gone and back within S seconds (default 3) is the same plug, not updated again (a "
     "device may re-enumerate after the boot order); gone longer, or back with another USB "
     "serial number, it is a new plug"},
    {kRecord, "--record FILE",
     "append one JSON line per device run: time (UTC), host, tool version, station, tags, port, "
     "USB identity, image path, size and SHA-256, the device's versions, result, reason, exit, "
     "seconds, each phase's seconds, bytes, the read-back's SHA-256, warnings; an existing FILE "
     "must be a record of qxflash (anything else: exit 2); --record - writes to stdout, as "
     "--json (both: each line once)"},
    {kRecord, "--station NAME", "the station's name, copied into every record line"},
    {kRecord, "--tag KEY=VALUE",
     "copied into every record line, more than once for several (lot, operator, order...; KEY "
     "of letters, digits, '_' and '-', each once)"},
    {kRecord, "--expect-sha256 HEX",
     "the image's SHA-256 must be HEX, checked before any device is touched (exit 2, both "
     "named); the image is read once and sent from memory"},
    {kResults, "--json",
     "print each device's result on stdout as one JSON line, the record's (its fields, "
     "schema 2), and nothing else there: the log, the progress and the summaries go to stderr"},
    {kLoud, "-q, --quiet", "only the results and the reasons"},
    {kLoud, "-v, --verbose", "also each phase's time and the retried blocks as they happen"},
};

// Each command's examples, one command line each, as its help shows them (the first of each in
// the whole usage). Every one is a command line the parser takes.
struct TExamples {
  const char* command;
  std::initializer_list<const char*> lines;
};

const TExamples kExamples[] = {
    {"update",
     {"qxflash update fw.sim -p ttyACM0",
      "qxflash update fw.sim -p ttyACM0 -p ttyACM1 -p ttyACM2 --retries 2",
      "qxflash update fw.sim -p ttyACM0 --record line3.jsonl --tag lot=L2417",
      "qxflash update fw.sim -p ttyACM0 --json > result.jsonl"}},
    {"verify",
     {"qxflash verify fw.sim -p ttyACM0",
      "qxflash verify fw.sim -p ttyACM0 --record - | jq -r .result"}},
    {"watch",
     {"qxflash watch fw.sim --record line3.jsonl --station line3",
      "qxflash watch fw.sim --match 'ttyACM*' --settle 5 --json"}},
    {"read", {"qxflash read --target 0 --region 0 dump.bin -p ttyACM0"}},
    {"write", {"qxflash write --target 0 --region 1 config.bin -p ttyACM0 --trace w.log"}},
    {"erase", {"qxflash erase -p ttyACM0"}},
    {"report",
     {"qxflash report line3.jsonl line4.jsonl",
      "qxflash report line3.jsonl --since 2026-12-17 --csv > yield.csv"}},
    {"list", {"qxflash list", "qxflash list --json | jq -r .port"}},
    {"help", {"qxflash help update"}},
};

// "Examples:" and the command lines; all: the first of each command.
std::string ExamplesText(std::string_view command) {
  std::string text;
  for (const TExamples& e : kExamples) {
    if (!command.empty() && command != e.command) continue;
    for (const char* line : e.lines) {
      text += std::string("  ") + line + "\n";
      if (command.empty()) break;
    }
  }
  return text.empty() ? text : "Examples:\n" + text + "\n";
}

// The whole usage's exit statuses.
constexpr TExitLine kAllExits[] = {
    {0,
     "done: the device holds the image (update, verify), the job ran over its whole range "
     "(read, write, erase)"},
    kExitLineUsage,
    {2, "a file unusable (the image, the job's file, a trace, the record)"},
    kExitLinePort,
    kExitLineNoBootloader,
    kExitLineProtected,
    {6, "the device does not hold the image"},
    kExitLineNoEnd,
    kExitLineSomeFailed,
    {9, "verified, but the device does not start the image"},
    kExitLineStopped,
};

// Wraps text at spaces into lines of at most kUsageWidth columns; text's own '\n' start a new
// line. Each line after the first begins with indent spaces. With brackets, no break falls
// between '[' and its ']' (a synopsis keeps "[--port PORT ...]" whole).
constexpr size_t kUsageWidth = 79;

std::string Wrapped(const std::string& text, size_t indent, bool brackets = false) {
  std::string out;
  size_t from = 0;
  for (bool first = true; from <= text.size(); first = false) {
    size_t to = text.find('\n', from);
    if (to == std::string::npos) to = text.size();
    // Its words: split at single spaces, so runs of spaces (a padded name) stay as they are.
    std::vector<std::string> words(1);
    int depth = 0;
    for (size_t i = from; i < to; ++i) {
      const char c = text[i];
      if (c == ' ' && (!brackets || depth == 0)) {
        words.emplace_back();
        continue;
      }
      if (c == '[') ++depth;
      if (c == ']' && depth > 0) --depth;
      words.back() += c;
    }
    std::string line = first ? "" : std::string(indent, ' ');
    bool fresh = true;  // nothing put on the line yet
    for (const std::string& word : words) {
      if (!fresh && !word.empty() && line.size() + 1 + word.size() > kUsageWidth &&
          line.size() > indent) {
        out += line + "\n";
        line = std::string(indent, ' ');
        fresh = true;
      }
      line += (fresh ? "" : " ") + word;
      fresh = false;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
    from = to + 1;
  }
  return out;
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

// Edits between two words: a letter added, dropped, changed, or two neighbours swapped, each one.
size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min(
          {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

// The closest of the known words, when it is close enough to be the one meant: a slip or two,
// fewer in a short word. Empty when none is.
std::string Closest(const std::string& word, const std::vector<std::string>& known) {
  const std::string_view core(word.c_str() + std::min(word.find_first_not_of('-'), word.size()));
  if (core.size() < 2) return "";  // a one-letter option is as near to every other
  std::string best;
  size_t bestDistance = 0;
  for (const std::string& k : known) {
    const size_t d = EditDistance(word, k);
    const size_t most = std::max<size_t>(1, std::min<size_t>(2, core.size() / 3));
    if (d <= most && (best.empty() || d < bestDistance)) {
      best = k;
      bestDistance = d;
    }
  }
  return best;
}

std::string DidYouMean(const std::string& word, const std::vector<std::string>& known) {
  const std::string near = Closest(word, known);
  return near.empty() ? "" : " (did you mean '" + near + "'?)";
}

std::vector<std::string> CommandNames() {
  std::vector<std::string> names;
  for (const TCommandRow* r : kCommands) names.push_back(r->name);
  for (const TJobKindRow& r : kJobKinds) names.emplace_back(r.name);
  return names;
}

bool KnownCommand(const std::string& name) { return FindCommand(name) || FindJobKind(name); }

std::string UnknownCommand(const std::string& name) {
  for (const auto& [other, ours] : kOtherNames)
    if (name == other) return "unknown command '" + name + "' (did you mean '" + ours + "'?)";
  return "unknown command '" + name + "'" + DidYouMean(name, CommandNames());
}

// The long names a command takes, for a suggestion; not the tests' seams.
std::vector<std::string> LongNames(unsigned takes) {
  std::vector<std::string> names{"--help"};
  for (const TOptionRow& row : kOptions) {
    if ((row.takes & takes) && !row.seam) names.push_back(Key(row));
  }
  return names;
}

// The row of an option by any of its names ("-p", "--port"), or by the bare name the parser
// gives in its complaints ("port").
const TOptionRow* OptionNamed(const std::string& name) {
  for (const TOptionRow& row : kOptions) {
    const std::string names = std::string(",") + row.names + ",";
    if (names.find("," + name + ",") != std::string::npos ||
        names.find(",--" + name + ",") != std::string::npos)
      return &row;
  }
  return nullptr;
}

// The option a word gives ("--port=X", "-pX", "-p"), or nullptr.
const TOptionRow* OptionOfWord(const std::string& word) {
  if (word.rfind("--", 0) == 0) return OptionNamed(word.substr(0, word.find('=')));
  if (word.size() >= 2 && word[0] == '-') return OptionNamed(word.substr(0, 2));
  return nullptr;
}

// A word that names a serial port rather than a file: what --port takes.
bool LooksLikePort(const std::string& w) {
  auto starts = [&](const char* p) { return w.rfind(p, 0) == 0; };
  if (starts("/dev/") || starts("tty") || starts("pts/") || starts("\\\\.\\") ||
      w.find("://") != std::string::npos)
    return true;
  // COM3, com12
  return w.size() > 3 && (w[0] == 'C' || w[0] == 'c') && (w[1] == 'O' || w[1] == 'o') &&
         (w[2] == 'M' || w[2] == 'm') &&
         std::all_of(w.begin() + 3, w.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A word as the shell takes it back: quoted when it holds a blank or nothing.
std::string ShellWord(const std::string& w) {
  return w.empty() || w.find_first_of(" \t'\"") != std::string::npos ? "'" + w + "'" : w;
}

// The parser's complaints in this program's words: its own text and exit codes stay inside.
std::string ParseComplaint(const CLI::ParseError& e, const CLI::App& app, const CLI::App* sub,
                           unsigned takes) {
  if (dynamic_cast<const CLI::ExtrasError*>(&e)) {
    std::vector<std::string> extra = sub ? sub->remaining() : std::vector<std::string>{};
    if (extra.empty()) extra = app.remaining();
    const std::string word = extra.empty() ? "" : extra.front();
    if (!sub) return UnknownCommand(word);
    std::string suggestion;
    const TOptionRow* known = OptionOfWord(word);
    if (known && !(known->takes & takes) && !known->seam)
      suggestion = " (" + sub->get_name() + " takes no " + Key(*known) + ")";
    else if (word.rfind("-", 0) == 0)
      suggestion = DidYouMean(word.substr(0, word.find('=')), LongNames(takes));
    else if ((takes & kPort) && LooksLikePort(word))
      suggestion = " (a port? give it as -p " + ShellWord(word) + ")";
    return "unexpected argument '" + word + "'" + suggestion;
  }
  // The rest name the option first: "--port: 1 required ..." or "csv was given a ... override".
  const std::string what = e.what();
  const std::string name = what.substr(0, what.find_first_of(": "));
  const TOptionRow* row = OptionNamed(name);
  if (row && row->value) return Key(*row) + " needs " + row->value;
  if (row) return Key(*row) + " takes no value";
  for (const char* flag : {"--help", "--version"})
    if (name == flag || "--" + name == flag) return std::string(flag) + " takes no value";
  return "the command line is not understood";
}

// An option of a command given before the command (qxflash --port ttyS0 update fw.sim): the
// complaint with the line as it is meant, or empty when there is none such.
std::string OptionBeforeCommand(const std::vector<std::string>& args, std::string& command) {
  size_t at = 0;
  while (at < args.size() && !FindJobKind(args[at]) &&
         !(FindCommand(args[at]) && args[at][0] != '-'))
    ++at;
  std::vector<std::string> global, moved;
  std::string first;  // the first option misplaced
  for (size_t i = 0; i < at; ++i) {
    const std::string& w = args[i];
    if (w.empty() || w[0] != '-') return {};  // an unknown command: the parser names it
    const TOptionRow* row = OptionOfWord(w);
    if (!row || (row->takes & kLoud)) {
      global.push_back(w);
      continue;
    }
    if (first.empty()) first = Key(*row);
    moved.push_back(w);
    const bool joined = w.find('=') != std::string::npos || (w[1] != '-' && w.size() > 2);
    if (row->value && !joined && i + 1 < at) moved.push_back(args[++i]);
  }
  if (first.empty()) return {};
  std::string line = "qxflash";
  for (const std::string& w : global) line += " " + ShellWord(w);
  if (at < args.size()) {
    command = args[at];
    for (size_t i = at; i < args.size(); ++i) line += " " + ShellWord(args[i]);
  } else {
    line += " COMMAND";
  }
  for (const std::string& w : moved) line += " " + ShellWord(w);
  return first + " goes after the command: " + line;
}

// The values given to an option, in order; none when the command does not take it.
std::vector<std::string> Given(const CLI::App& sub, const std::string& key) {
  const CLI::Option* opt = sub.get_option_no_throw(key);
  return opt ? opt->results() : std::vector<std::string>{};
}

bool Flag(const CLI::App& sub, const std::string& key) {
  const CLI::Option* opt = sub.get_option_no_throw(key);
  return opt && opt->count() > 0;
}

// -q and -v, before the command or after it: the last one given counts.
void ReadVerbosity(const CLI::App& app, TOptions& o) {
  for (const CLI::Option* opt : app.parse_order()) {
    if (opt->get_name() == "--quiet") o.verbosity = -1;
    if (opt->get_name() == "--verbose") o.verbosity = 1;
  }
}

std::string EmptyWord(const TOptionRow& row) {
  return Key(row) + " needs " + row.value + "; it was given an empty word (an unset variable?)";
}

// An empty value in any spelling, named before the parser sees it: "--record=" would take the
// next word (--record= --no-run-check names the record "--no-run-check"), and "--record ''" or
// "-p ''" followed by a word has the parser complain of that word. Empty when there is none.
std::string EmptyValue(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w == "--") break;
    const TOptionRow* row = OptionOfWord(w);
    if (!row || !row->value) continue;
    const bool longName = w.rfind("--", 0) == 0;
    const size_t eq = w.find('=');
    if (longName && eq != std::string::npos) {
      if (eq + 1 == w.size()) return EmptyWord(*row);
      continue;
    }
    if (!longName && w.size() > 2) continue;  // -pPORT
    if (i + 1 < args.size() && args[i + 1].empty()) return EmptyWord(*row);
    ++i;  // the value, whatever it looks like
  }
  return {};
}

// The values of the parsed command into o, checked as they are read. False with the complaint.
bool ReadValues(const CLI::App& sub, TOptions& o, std::string& error) {
  // An empty word is an unset shell variable, never a value: --record "$REC" with REC unset
  // would run without a record, -p "" would open the folder of the ports.
  for (const TOptionRow& row : kOptions)
    if (row.value)
      for (const std::string& v : Given(sub, Key(row)))
        if (v.empty()) {
          error = EmptyWord(row);
          return false;
        }
  for (const char* positional : {"FIRMWARE", "FILE"})
    for (const std::string& v : Given(sub, positional))
      if (v.empty()) {
        error = std::string(positional) + " is an empty word (an unset variable?)";
        return false;
      }
  for (const std::string& p : Given(sub, "--port")) o.ports.push_back(p);
  for (const std::string& m : Given(sub, "--match")) o.match.push_back(m);
  auto last = [&](const char* key, std::string& into) {
    const std::vector<std::string> v = Given(sub, key);
    if (!v.empty()) into = v.back();
    return !v.empty();
  };
  std::string text;
  if (last("--retries", text) && !Number(text, kMaxRetries, o.retries)) {
    error = "--retries takes a number from 0 to " + std::to_string(kMaxRetries);
    return false;
  }
  last("--record", o.record);
  if (last("--expect-sha256", o.expectSha256) && !Hex64(o.expectSha256)) {
    error = "--expect-sha256 takes the image's SHA-256 as 64 hex digits";
    return false;
  }
  last("--station", o.station);
  for (const std::string& tag : Given(sub, "--tag")) {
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
  }
  size_t recordWords = o.station.size();
  for (const auto& [k, v] : o.tags) recordWords += k.size() + v.size();
  if (recordWords > kMaxRecordWords) {
    error = "--station and --tag hold at most " + std::to_string(kMaxRecordWords >> 10) +
            " KiB together; these hold " + std::to_string((recordWords + 1023) >> 10) + " KiB";
    return false;
  }
  for (const char* bound : {"--since", "--until"})
    if (last(bound, text) &&
        !RecordTime(text, std::string(bound) == "--since" ? o.since : o.until)) {
      error = std::string(bound) + " takes a UTC time in ISO 8601 (2026-12-17, 2026-12-17T06:00, " +
              "2026-12-17T06:00:00Z)";
      return false;
    }
  o.csv = Flag(sub, "--csv");
  if (last("--by", o.by) && !ReportByKnown(o.by)) {
    error = "--by takes station, tag, tag:KEY (KEY of letters, digits, '_' and '-'), image or day";
    return false;
  }
  last("--html", o.html);
  if (last("--settle", text) && !Millis(text, kMaxSettleMs, o.settleMs)) {
    error = "--settle takes seconds from 0 to 600 (3, 0.5)";
    return false;
  }
  if (last("--poll-ms", text) && (!Number(text, 5000, o.pollMs) || o.pollMs < 10)) {
    error = "--poll-ms takes 10 to 5000";
    return false;
  }
  if (Flag(sub, "--no-run-check")) o.runCheck = false;
  o.force = Flag(sub, "--force");
  o.json = Flag(sub, "--json");
  last("--dev-root", o.devRoot);
  last("--sys-root", o.sysRoot);
  last("--trace", o.trace);
  if (last("--target", text) && !Number(text, kTargets[std::size(kTargets) - 1].number, o.target)) {
    error = "--target takes 0 or 1";
    return false;
  }
  if (last("--region", text) && !Number(text, 255, o.region)) {
    error = "--region takes a region number (" + RegionsText() + ")";
    return false;
  }
  return true;
}

// What a command needs and how its values fit together, once all are read. What is missing is
// named, and only that.
bool CheckNeeds(const std::string& name, unsigned takes, bool job, TOptions& o,
                std::string& error) {
  std::vector<std::string> missing;
  if ((takes & kRegion) && o.target < 0) missing.emplace_back("--target T");
  if ((takes & kRegion) && o.region < 0) missing.emplace_back("--region R");
  if ((takes & kFile) && o.file.empty()) missing.emplace_back(job ? "FILE" : "FIRMWARE");
  if ((takes & kFiles) && o.files.empty()) missing.emplace_back("one or more record FILEs");
  if ((takes & kPort) && !(takes & kWatch) && o.ports.empty()) missing.emplace_back("--port PORT");
  if (!missing.empty()) {
    error = name + " needs ";
    for (size_t i = 0; i < missing.size(); ++i)
      error += (i == 0 ? "" : i + 1 == missing.size() ? " and " : ", ") + missing[i];
    return false;
  }
  if (!(takes & kPorts) && o.ports.size() > 1) {
    error = name + " takes one --port";
    return false;
  }
  if (o.csv && o.json) {
    error = "--csv and --json are two forms of the same figures: give one";
    return false;
  }
  if ((!o.station.empty() || !o.tags.empty()) && o.record.empty() && !o.json) {
    error = "--station and --tag go into the record: give --record FILE too";
    return false;
  }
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

// One command of the parser: its options from the table, its help flag, its positionals.
CLI::App* AddCommand(CLI::App& app, const std::string& name, unsigned takes, bool job,
                     TOptions& o) {
  CLI::App* sub = app.add_subcommand(name);
  sub->set_help_flag();  // the usage comes from the tables, not from the parser
  sub->add_flag("-h,--help")->disable_flag_override();
  for (const TOptionRow& row : kOptions) {
    if (!(row.takes & takes)) continue;
    if (row.value)
      sub->add_option(row.names)->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    else
      sub->add_flag(row.names)->disable_flag_override();
  }
  if (takes & kFile) sub->add_option(job ? "FILE" : "FIRMWARE", o.file);
  if (takes & kFiles) sub->add_option("FILE", o.files);
  return sub;
}
}  // namespace

bool ParseOptions(const std::vector<std::string>& args, TOptions& o, std::string& error) {
  if (args.empty()) {
    error = "no command";
    return false;
  }
  CLI::App app("", "qxflash");
  app.set_help_flag();
  app.require_subcommand(0, 1);
  app.add_flag("--version")->disable_flag_override();
  app.add_flag("-h,--help")->disable_flag_override();
  app.add_flag("-q,--quiet")->disable_flag_override();
  app.add_flag("-v,--verbose")->disable_flag_override();
  std::string helpFor;
  for (const TCommandRow* r : kCommands) {
    if (r->name[0] == '-') continue;
    CLI::App* sub = AddCommand(app, r->name, r->takes, false, o);
    if (r->command == TCommand::Help) sub->add_option("COMMAND", helpFor);
  }
  for (const TJobKindRow& r : kJobKinds) AddCommand(app, std::string(r.name), JobTakes(r), true, o);

  error = EmptyValue(args);
  if (!error.empty()) {
    for (const std::string& w : args)
      if (w[0] != '-' && KnownCommand(w)) {
        o.helpFor = w;
        break;
      }
    return false;
  }
  const bool helpAsked = std::any_of(
      args.begin(), args.end(), [](const std::string& a) { return a == "-h" || a == "--help"; });
  if (!helpAsked) {
    error = OptionBeforeCommand(args, o.helpFor);
    if (!error.empty()) return false;
  }

  std::vector<std::string> reversed(args.rbegin(), args.rend());  // as the parser takes them
  CLI::App* sub = nullptr;
  try {
    app.parse(reversed);
    if (!app.get_subcommands().empty()) sub = app.get_subcommands().front();
  } catch (const CLI::ParseError& e) {
    if (!app.get_subcommands().empty()) sub = app.get_subcommands().front();
    const TCommandRow* row = sub ? FindCommand(sub->get_name()) : nullptr;
    const TJobKindRow* job = sub ? FindJobKind(sub->get_name()) : nullptr;
    error = ParseComplaint(e, app, sub, row ? row->takes : job ? JobTakes(*job) : 0u);
    if (sub) o.helpFor = sub->get_name();
    return false;
  }

  const bool help = Flag(app, "--help") || (sub && Flag(*sub, "--help"));
  if (Flag(app, "--version")) {
    if (sub || help) {
      error = "--version takes nothing more";
      return false;
    }
    o.command = TCommand::Version;
    return true;
  }
  if (!sub && !help) {
    error = "no command";
    return false;
  }
  ReadVerbosity(app, o);
  if (sub) ReadVerbosity(*sub, o);
  if (help || sub->get_name() == "help") {
    if (!helpFor.empty() && !KnownCommand(helpFor)) {
      error = UnknownCommand(helpFor);
      o.helpFor.clear();
      return false;
    }
    o.command = TCommand::Help;
    o.helpFor = sub && sub->get_name() != "help" ? sub->get_name() : helpFor;
    return true;
  }
  const std::string name = sub->get_name();
  const TCommandRow* row = FindCommand(name);
  const TJobKindRow* job = FindJobKind(name);
  o.command = row ? row->command : TCommand::Job;
  if (job) o.job = job->kind;
  const unsigned takes = row ? row->takes : JobTakes(*job);
  if (ReadValues(*sub, o, error) && CheckNeeds(name, takes, job != nullptr, o, error)) return true;
  o.helpFor = name;
  return false;
}

namespace {
// "qxflash NAME SYNOPSIS", its later lines under the first word after the name.
std::string SynopsisLine(const std::string& lead, const std::string& name,
                         const std::string& synopsis) {
  const std::string head = lead + "qxflash " + name + " ";
  return Wrapped(head + synopsis, head.size(), true);
}

// "  update   what it does ..." or "  --port PORT  what it means ...", wrapped.
constexpr size_t kHangingIndent = 11;
std::string Paragraph(const std::string& head, const std::string& text) {
  return Wrapped(head + text, kHangingIndent);
}

std::string MemoryMapText() {
  std::string u = "  --target T --region R  the memory map:\n";
  for (const TTarget& t : kTargets) {
    const std::string head =
        std::string(kHangingIndent, ' ') + "target " + std::to_string(t.number) + ": ";
    std::string line;
    for (size_t i = 0; i < t.regions.size(); ++i) {
      const TRegion& r = t.regions[i];
      // One region's words never part.
      std::string region =
          "region " + std::to_string(i) + " " + Hex(r.first, 5) + "-" + Hex(r.last, 5);
      if (&r == &FirmwareRegion()) region += " (the firmware)";
      if (i + 1 < t.regions.size()) region += ",";
      line += (i ? " [" : "[") + region + "]";
    }
    std::string wrapped = Wrapped(head + line, head.size(), true);
    wrapped.erase(
        std::remove_if(wrapped.begin(), wrapped.end(), [](char c) { return c == '[' || c == ']'; }),
        wrapped.end());
    u += wrapped;
  }
  return u;
}

std::string JobNotes() {
  std::string jobs;
  for (const TJobKindRow& row : kJobKinds) {
    if (!jobs.empty()) jobs += &row == &kJobKinds[std::size(kJobKinds) - 1] ? " and " : ", ";
    jobs += row.name;
  }
  return Wrapped(jobs +
                     " check the protection word first and leave the device in its bootloader; "
                     "Ctrl-C stops the running job and closes its file.",
                 0);
}

std::string OptionsText(unsigned takes) {
  std::string u;
  for (const THelpRow& h : kHelpRows)
    if (h.takes & takes) u += Paragraph("  " + std::string(h.term) + "  ", h.text);
  if (takes & kRegion) u += MemoryMapText();
  return u;
}

// "Exit status:" and one status a line.
std::string ExitText(std::span<const TExitLine> exits) {
  std::string text = "Exit status:\n";
  for (const TExitLine& line : exits)
    text += Wrapped("  " + Padded(std::to_string(line.status), 5) + line.text, 7);
  return text;
}

// One command's usage: its synopsis, what it does, the options it takes, its exit statuses.
std::string CommandUsage(const std::string& name, const std::string& synopsis,
                         const std::string& about, unsigned takes,
                         std::span<const TExitLine> exits) {
  std::string u =
      SynopsisLine("usage: ", name, synopsis) + "\n" + Paragraph("  " + Padded(name, 9), about);
  u += OptionsText(takes);
  u += "  -h, --help  this text\n\n";
  if (takes & kJob) u += JobNotes() + "\n";
  u += ExamplesText(name);
  u += ExitText(exits) + "\n";
  u += "The other commands and their options: qxflash --help\n";
  return u;
}
}  // namespace

std::string Usage(std::string_view command) {
  if (const TCommandRow* row = FindCommand(command); row && *row->synopsis)
    return CommandUsage(row->name, row->synopsis, row->about, row->takes, row->exits);
  if (const TJobKindRow* job = FindJobKind(command)) {
    const std::string name(job->name);
    return CommandUsage(name, JobSynopsis(*job), std::string(job->summary), JobTakes(*job),
                        kJobExits);
  }
  std::string u;
  for (const char* name : {"update", "verify", "watch"})
    u += SynopsisLine(u.empty() ? "usage: " : "       ", name, FindCommand(name)->synopsis);
  for (const TJobKindRow& row : kJobKinds)
    u += SynopsisLine("       ", std::string(row.name), JobSynopsis(row));
  for (const char* name : {"report", "list", "help"})
    u += SynopsisLine("       ", name, FindCommand(name)->synopsis);
  u += "       qxflash --version | --help\n";
  std::string also = "(update, verify";
  for (const TJobKindRow& row : kJobKinds) also += ", " + std::string(row.name);
  also +=
      " also take --trace FILE; they and watch take --json; update, verify and watch also take "
      "--record FILE, "
      "--expect-sha256 HEX, --station NAME and --tag KEY=VALUE ...; every command takes "
      "-q/--quiet, -v/--verbose and -h/--help, and --opt VALUE as --opt=VALUE; -p PORT is "
      "--port PORT)";
  u += Wrapped("       " + also, 7) + "\n";
  for (const char* name : {"update", "verify", "watch"})
    u += Paragraph("  " + Padded(name, 9), FindCommand(name)->about);
  for (const TJobKindRow& row : kJobKinds)
    u += Paragraph("  " + Padded(row.name, 9), std::string(row.summary));
  for (const char* name : {"report", "list", "help"})
    u += Paragraph("  " + Padded(name, 9), FindCommand(name)->about);
  u += OptionsText(~0u) + "\n" + JobNotes() + "\n" + ExamplesText({}) + ExitText(kAllExits) +
       "Each command's own statuses, and what they mean there: qxflash COMMAND --help\n";
  return u;
}

std::vector<std::vector<std::string>> UsageExamples() {
  std::vector<std::vector<std::string>> all;
  for (const TExamples& e : kExamples)
    for (const char* line : e.lines) {
      std::vector<std::string> words;
      std::string word;
      char quote = 0;
      const std::string text = line;
      for (size_t i = std::string("qxflash ").size(); i <= text.size(); ++i) {
        const char c = i < text.size() ? text[i] : ' ';
        if (quote) {
          if (c == quote)
            quote = 0;
          else
            word += c;
        } else if (c == '\'' || c == '"') {
          quote = c;
        } else if (c == ' ') {
          if (!word.empty()) words.push_back(word);
          word.clear();
        } else {
          word += c;
        }
        if (!quote && (word == ">" || word == "|")) break;
      }
      all.push_back(words);
    }
  return all;
}

const TCommandRow* CommandRow(TCommand command) {
  for (const TCommandRow* r : kCommands)
    if (r->command == command) return r;
  return nullptr;
}
