#include <windows.h>

#include <atomic>
#include <cstdio>

#include "Exit.h"
#include "Stop.h"

namespace {
// Windows ends a process 5 s after its console was closed (logoff and shutdown give console
// programs no longer): the run's cleanup, its records and ports, must be done within that.
constexpr DWORD kConsoleEndWaitMs = 4500;

HANDLE gDone = nullptr;  // set by Finish once the run has cleaned up
std::atomic<bool> gEnding{false};
std::atomic<int> gStatus{kExitInterrupted};

// A program started as a service (session 0) hears every user's logoff: none of them is its end.
bool InServiceSession() {
  DWORD session = 0;
  return ::ProcessIdToSessionId(::GetCurrentProcessId(), &session) && session == 0;
}

BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      NoteStop(TStopCause::Interrupt);
      return TRUE;
    case CTRL_CLOSE_EVENT:
      NoteStop(TStopCause::TerminalClosed);
      break;
    case CTRL_LOGOFF_EVENT:
      if (InServiceSession()) return TRUE;
      NoteStop(TStopCause::Terminated);
      break;
    case CTRL_SHUTDOWN_EVENT:
      NoteStop(TStopCause::Terminated);
      break;
    default:
      return FALSE;
  }
  // Windows ends the process as soon as this returns: the run ends first, then the process with
  // the run's status.
  gEnding = true;
  const bool done = gDone && ::WaitForSingleObject(gDone, kConsoleEndWaitMs) == WAIT_OBJECT_0;
  ::ExitProcess(static_cast<UINT>(done ? gStatus.load() : kExitInterrupted));
  return TRUE;
}
}  // namespace

void CatchStops() {
  gDone = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

int Finish(int status) {
  if (!gEnding || !gDone) return status;
  // The console handler ends the process; this thread only hands it the status.
  std::fflush(nullptr);
  gStatus = status;
  ::SetEvent(gDone);
  for (;;) ::Sleep(INFINITE);
}
