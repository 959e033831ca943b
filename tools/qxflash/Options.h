// The command line of qxflash: one table of commands and the options each takes.
#pragma once

#include <string>
#include <vector>

enum class TCommand { Help, Version, List, Update, Verify, Read, Write, Erase };

struct TOptions {
  TCommand command = TCommand::Help;
  std::string file;                // update: FIRMWARE; read, write: FILE
  std::vector<std::string> ports;  // --port, in order given
  int retries = 0;                 // update: --retries
  std::string trace;               // --trace FILE: every frame and reply recorded
  int target = -1;
  int region = -1;
};

extern const char kUsage[];

// Parses argv (without the program name). False with a one-line complaint in error.
bool ParseOptions(const std::vector<std::string>& args, TOptions& options, std::string& error);
