// qxflash: updates the analyzer's firmware from the command line, on the same session as the
// window, and runs the window's single jobs: read a region into a file, write a file into a
// region, erase target 1. Exit status 0 only when the image was written and verified, or the job
// ran over its whole range.
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
// After windows.h.
#include <shellapi.h>

#include "system/Utf16.h"
#endif

#include "Commands.h"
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

int main(int argc, char** argv) {
  // Started with stdout closed, the record or the port would become it and get the log lines.
  plat::OpenStandardStreams();
  return Execute(Arguments(argc, argv));
}
