// The command line's start: the arguments parsed and the command run.
#include "Commands.h"

#include <cstdio>
#include <string>
#include <vector>

#include "CommandTable.h"
#include "Exit.h"
#include "Options.h"
#include "QxVersion.h"
#include "Record.h"
#include "Stop.h"
#include "Terminal.h"
#include "ports/PortRoots.h"

namespace {
int VersionCommand() {
  std::printf("qxflash %s (git %s)\n", QX_VERSION, QX_GIT_REVISION);
  return kExitOk;
}
}  // namespace

int RunCommand(const TOptions& o) {
  plat::SetPortRoots({o.devRoot, o.sysRoot});  // the tests' trees; empty: the system's
  switch (o.command) {
    case TCommand::Help:
      Print(stdout, Usage(o.helpFor));
      return kExitOk;
    case TCommand::Version:
      return VersionCommand();
    case TCommand::Job:
      return JobCommand(o);
    default:
      break;
  }
  const TCommandRow* row = CommandRow(o.command);
  return row && row->run ? row->run(o) : kExitUsage;
}

int Execute(const std::vector<std::string>& args) {
  TOptions o;
  std::string error;
  if (!ParseOptions(args, o, error)) {
    if (args.empty()) {
      Print(stderr, Usage());
    } else {
      // One line, as every failure: the usage would bury it. The command's own usage where the
      // complaint is about one.
      const std::string help =
          o.helpFor.empty() ? "qxflash --help" : "qxflash " + o.helpFor + " --help";
      Print(stderr, "qxflash: " + error + "; see " + help + "\n");
    }
    return kExitUsage;
  }
  SetVerbosity(o.verbosity);
  // Only the commands on devices print record lines; list --json prints its own on stdout.
  const bool onDevices = o.command == TCommand::Update || o.command == TCommand::Verify ||
                         o.command == TCommand::Watch || o.command == TCommand::Job;
  SetLogOnStderr(onDevices && (o.json || o.record == kRecordStdout));
  CatchStops();
  return Finish(RunCommand(o));
}
