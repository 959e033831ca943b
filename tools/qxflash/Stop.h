// How qxflash is stopped from outside: Ctrl-C, the terminal closed (SIGHUP; on Windows the
// console window closed), terminated (SIGTERM; on Windows logoff or shutdown). Each sets
// gInterrupted: the running jobs stop, their read-back files are removed, every port is freed
// and every record line written before the program ends, with status 130.
#pragma once

#include <string>

#include "Result.h"

enum class TStopCause { None, Interrupt, TerminalClosed, Terminated };

// Installs the handlers. A pipe whose reader has gone fails the write, nothing more: the run
// goes on as it would (SIGPIPE ignored).
void CatchStops();
TStopCause StopCause();  // the first that came
// Safe in a signal handler: the first cause is kept, gInterrupted set.
void NoteStop(TStopCause cause);

// How a reason line begins: "interrupted", "stopped (terminal closed)", "stopped (terminated)".
std::string StopWords();
// The station's line of a device stopped: "stopped by Ctrl-C", or as StopWords().
std::string StoppedLine();
// A run the stop ended: its reason says which stop it was (Ctrl-C keeps its own text).
void MarkStop(TResult& r);

// main's last step with its status. After the console closed, logoff or shutdown on Windows the
// console handler waits for this and ends the process with the status.
int Finish(int status);
