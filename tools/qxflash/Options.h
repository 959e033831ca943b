// The command line of qxflash: one table of commands and the options each takes.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "JobKinds.h"

// The single jobs (read, write, erase) are one command, Job, with the kind from the job table.
enum class TCommand { Help, Version, List, Update, Verify, Job, Watch, Report };

// --retries is capped: a hundred more runs is already hours at the bench.
constexpr int kMaxRetries = 100;
// --station and the --tag words together, in bytes: each byte may take up to 6 in a record line
// (a \u escape), and the line must stay within what the record's check reads of a file's start.
constexpr size_t kMaxRecordWords = size_t{128} << 10;

struct TOptions {
  TCommand command = TCommand::Help;
  // Help: the command whose usage is asked for (empty: all). After a usage error: the command
  // the complaint is about, whose usage to point at (empty: none known).
  std::string helpFor;
  TJobKind job = TJobKind::Read;   // Job: which
  std::string file;                // update: FIRMWARE; read, write: FILE
  std::vector<std::string> ports;  // --port, in order given
  int retries = 0;                 // update: --retries, 0 to kMaxRetries
  bool runCheck = true;            // update, watch, verify: off with --no-run-check
  bool force = false;  // update, watch, verify: --force, an image that is plainly not raw used
  std::string trace;   // --trace FILE: every frame and reply recorded
  int verbosity = 0;   // -q/--quiet: -1, only results and reasons; -v/--verbose: 1, phase times
  int target = -1;     // read, write: 0 or 1
  int region = -1;     // read, write: a region the target has
  std::string record;  // --record FILE: one JSON line a device run, appended
  std::string expectSha256;  // --expect-sha256 HEX: 64 hex digits, or empty
  bool json = false;         // list --json: one JSON object a port
  std::string station;       // --station NAME: copied into every record line
  std::vector<std::pair<std::string, std::string>> tags;  // --tag KEY=VALUE, in order given
  // report
  std::vector<std::string> files;  // the record files read
  std::string since, until;        // --since, --until: as the record writes times (or empty)
  bool csv = false;                // --csv
  std::string by;                  // --by: station, tag, tag:KEY, image, day (empty: image)
  std::string html;                // --html FILE: the page written
  // watch
  std::vector<std::string> match;  // --match PATTERN: port names watched (empty: USB serial)
  int settleMs = 3000;             // --settle S: a port back within it is the same plug
  int pollMs = 500;                // how often the ports are looked at
  std::string devRoot;  // watch, list: the folder of the port names (empty: the system's)
  std::string sysRoot;  // the folder of the USB identities (empty: the system's)
};

// The usage text, with the job commands and the memory map from their tables; with a command's
// name, that command's alone.
std::string Usage(std::string_view command = {});

// The command lines of the helps' examples, each as its words (a redirection or pipe left out).
std::vector<std::vector<std::string>> UsageExamples();

// Parses argv (without the program name). False with a one-line complaint in error.
bool ParseOptions(const std::vector<std::string>& args, TOptions& options, std::string& error);
