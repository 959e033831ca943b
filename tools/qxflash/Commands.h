// The commands of qxflash, each on its own sessions; each answers the exit status.
#pragma once

#include "Options.h"

int UpdateCommand(const TOptions& o);
int VerifyCommand(const TOptions& o);
int JobCommand(const TOptions& o);
int WatchCommand(const TOptions& o);
int ListCommand(const TOptions& o);
int VersionCommand();
