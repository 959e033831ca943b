// The commands of qxflash, each on its own sessions; each answers the exit status.
#pragma once

#include <string>
#include <vector>

#include "Options.h"

// The parsed command run: its exit status. Each command's run is in its row (CommandTable.h).
int RunCommand(const TOptions& o);

// The whole program on its arguments (without the program name): parsed, a usage error said on
// stderr as one line, the command run with the stops caught. Answers the exit status.
int Execute(const std::vector<std::string>& args);
