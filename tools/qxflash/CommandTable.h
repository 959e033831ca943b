// What the parser and the usage know of a command: the options it takes, its synopsis, what it
// does and its exit statuses. Each command's row sits in its own file, beside its run.
#pragma once

#include <span>

#include "Options.h"

// The options a command takes, as bits of its row.
namespace takes {
enum : unsigned {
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
  kLoud = 8192,      // -q, -v
  kJob = 16384,      // the notes of the single jobs
  kForce = 32768,    // --force
  kResults = 65536,  // --json: each device's result as its record line on stdout
};
}  // namespace takes

// One exit status a command's help names, and what it means there.
struct TExitLine {
  int status;
  const char* text;
};

// The statuses several commands' helps name in the same words.
inline constexpr TExitLine kExitLineUsage{1, "usage (the command line is not understood)"};
inline constexpr TExitLine kExitLinePort{
    3,
    "port failure (not there, busy, not allowed, gone, or the device did not come back after "
    "the boot order)"};
inline constexpr TExitLine kExitLineNoBootloader{4, "no bootloader answered"};
inline constexpr TExitLine kExitLineProtected{
    5, "device protected, or its protection read not answered"};
inline constexpr TExitLine kExitLineStopped{
    130,
    "stopped by Ctrl-C, the terminal closed (SIGHUP) or SIGTERM, the running jobs ended and "
    "their ports freed first"};
inline constexpr TExitLine kExitLineImageFiles{
    2,
    "the image, its hash, a trace or the record file unusable (no device touched), or the "
    "record line of a run could not be written"};  // update, verify
inline constexpr TExitLine kExitLineNoEnd{7, "the job did not run to its end"};
inline constexpr TExitLine kExitLineSomeFailed{
    8, "some of several devices failed (the summary says which)"};

struct TCommandRow {
  const char* name;
  TCommand command;
  unsigned takes;
  const char* synopsis;              // after "qxflash NAME "; wrapped where it is printed
  const char* about;                 // the usage's paragraph, wrapped where it is printed
  std::span<const TExitLine> exits;  // its own help's, in order
  int (*run)(const TOptions&) = nullptr;
};

// The commands with a file of their own; help and --version are the parser's.
extern const TCommandRow kUpdateCommand;
extern const TCommandRow kVerifyCommand;
extern const TCommandRow kWatchCommand;
extern const TCommandRow kReportCommand;
extern const TCommandRow kListCommand;

// The single jobs (read, write, erase) are one command over the job table: what each takes, its
// synopsis, the statuses of their help, and their run.
unsigned JobTakes(const TJobKindRow& row);
std::string JobSynopsis(const TJobKindRow& row);
extern const std::span<const TExitLine> kJobExits;
int JobCommand(const TOptions& o);

// The row of a parsed command; nullptr for the single jobs.
const TCommandRow* CommandRow(TCommand command);
