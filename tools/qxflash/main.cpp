// qxflash: updates the analyzer's firmware from the command line, on the same session as the
// window, and runs the window's single jobs: read a region into a file, write a file into a
// region, erase target 1. Exit status 0 only when the image was written and verified, or the job
// ran over its whole range.
#include <cstdio>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
// After windows.h.
#include <shellapi.h>

#include "system/Utf16.h"
#endif

#include "CliObserver.h"
#include "Commands.h"
#include "Exit.h"
#include "Options.h"
#include "Report.h"
#include "Stop.h"
#include "Terminal.h"
#include "ports/PortRoots.h"
#include "system/StdFds.h"

namespace {
// The arguments in UTF-8. On Windows from the wide command line: argv holds them in the ANSI code
// page, which turns a name it cannot spell into question marks.
std::vector<std::string> Arguments(int argc, char** argv) {
#ifdef _WIN32
  int n = 0;
  if (wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n)) {
    std::vector<std::string> args;
    for (int i = 1; i < n; ++i) args.push_back(plat::FromUtf16(wide[i]));
    ::LocalFree(wide);
    return args;
  }
#endif
  return std::vector<std::string>(argv + 1, argv + argc);
}
}  // namespace

namespace {
int Run(const TOptions& o) {
  plat::SetPortRoots({o.devRoot, o.sysRoot});  // the tests' trees; empty: the system's
  switch (o.command) {
    case TCommand::Help:
      Print(stdout, Usage(o.helpFor));
      return kExitOk;
    case TCommand::Version:
      return VersionCommand();
    case TCommand::List:
      return ListCommand(o);
    case TCommand::Update:
      return UpdateCommand(o);
    case TCommand::Verify:
      return VerifyCommand(o);
    case TCommand::Watch:
      return WatchCommand(o);
    case TCommand::Job:
      return JobCommand(o);
    case TCommand::Report:
      return ReportCommand(o);
  }
  return kExitUsage;
}
}  // namespace

int main(int argc, char** argv) {
  // Started with stdout closed, the record or the port would become it and get the log lines.
  plat::OpenStandardStreams();
  const std::vector<std::string> args = Arguments(argc, argv);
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
  CatchStops();
  return Finish(Run(o));
}
