// qxflash: updates the analyzer's firmware from the command line, on the same session as the
// window, and runs the window's single jobs: read a region into a file, write a file into a
// region, erase target 1. Exit status 0 only when the image was written and verified, or the job
// ran over its whole range.
#include <cstdio>
#include <string>
#include <vector>

#include "CliObserver.h"
#include "Commands.h"
#include "Exit.h"
#include "Options.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  TOptions o;
  std::string error;
  if (!ParseOptions(args, o, error)) {
    if (args.empty()) {
      std::fputs(Usage().c_str(), stderr);
    } else {
      // One line, as every failure: the usage would bury it.
      std::fprintf(stderr, "qxflash: %s; see qxflash --help\n", error.c_str());
    }
    return kExitUsage;
  }
  CatchInterrupts();
  switch (o.command) {
    case TCommand::Help:
      std::fputs(Usage().c_str(), stdout);
      return kExitOk;
    case TCommand::Version:
      return VersionCommand();
    case TCommand::List:
      return ListCommand();
    case TCommand::Update:
      return UpdateCommand(o);
    case TCommand::Verify:
      return VerifyCommand(o);
    case TCommand::Watch:
      return WatchCommand(o);
    case TCommand::Job:
      return JobCommand(o);
  }
  return kExitUsage;
}
