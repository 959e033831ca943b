// Service commands of the main window: single jobs of the link worker (read a region into a
// file, write a file into a region, erase target 1, stop a job, the header query) and the link
// without handshake, offered in the window's context menu from one table and followed in the
// progress window. They reach the window only through TServiceHost.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "FileDialog.h"
#include "JobKinds.h"
#include "MemoryMap.h"
#include "Session.h"
#include "Toolkit.h"

class TFprogress;

// What an entry of the service menu does.
enum class TServiceAction {
  Separator,
  StartLink,    // the link without handshake: no job
  Read,         // the region into a file chosen in the save dialog
  Write,        // a file chosen in the open dialog into the region
  Erase,        // the whole target, once the user said yes
  Stop,         // ends the running job: no job of its own
  HeaderQuery,  // target 1's header, on the user-interface thread: no job
};

struct TServiceEntry {
  std::string_view label;  // empty: a separator
  int32_t target;          // of the job; the entries without a job have none
  int32_t region;
  TServiceAction action;
};

// The window's context menu ("ServiceMenu"), in its order. A job the window offers is a row.
inline constexpr TServiceEntry kServiceMenu[] = {
    {"Start the link without handshake", 0, 0, TServiceAction::StartLink},
    {},
    {"Read device memory to file...", 0, 0, TServiceAction::Read},
    {"Write file to device memory...", 0, 0, TServiceAction::Write},
    {},
    {"Read target 1, first 64 KB, to file...", 1, 0, TServiceAction::Read},
    {"Read target 1, second 64 KB, to file...", 1, 1, TServiceAction::Read},
    {"Write file to target 1, first 64 KB...", 1, 0, TServiceAction::Write},
    {"Write file to target 1, second 64 KB...", 1, 1, TServiceAction::Write},
    {"Erase target 1...", kEraseTarget, 0, TServiceAction::Erase},
    {},
    {"Stop the running job", 0, 0, TServiceAction::Stop},
    {"Send the target 1 header query", 0, 0, TServiceAction::HeaderQuery},
};

// The job an entry starts; the entries without a job have none.
constexpr std::optional<TJobKind> JobOf(TServiceAction action) {
  switch (action) {
    case TServiceAction::Read:
      return TJobKind::Read;
    case TServiceAction::Write:
      return TJobKind::Write;
    case TServiceAction::Erase:
      return TJobKind::Erase;
    case TServiceAction::Separator:
    case TServiceAction::StartLink:
    case TServiceAction::Stop:
    case TServiceAction::HeaderQuery:
      return std::nullopt;
  }
  return std::nullopt;
}

// Every entry's job fits the memory map, and only separators go without a label.
constexpr bool ServiceMenuFits() {
  for (const TServiceEntry& e : kServiceMenu) {
    if (e.label.empty() != (e.action == TServiceAction::Separator)) return false;
    const std::optional<TJobKind> job = JobOf(e.action);
    if (job && !JobFits(*job, e.target, e.region)) return false;
  }
  return true;
}
static_assert(ServiceMenuFits());

// What the service commands need of the main window.
class TServiceHost {
 public:
  // A handshake, an update or a job runs, or a run is about to start.
  virtual bool Busy() const = 0;
  // While busy: one log line that says so, and true.
  virtual bool RefusedWhileBusy() = 0;
  virtual void Log(const std::string& line) = 0;
  // The window's protection check (Button12Click): its verdict (FProtectOK), and why it failed.
  virtual bool CheckProtection() = 0;
  virtual const TResult& LastProtection() const = 0;
  // A job without a window of its own (the erase): the main window follows it.
  virtual void FollowJob() = 0;
  // The link without handshake (Button2Click): the window's own, beside "Update Device".
  virtual void StartLink() = 0;

 protected:
  ~TServiceHost() = default;
};

class TServiceCommands {
 public:
  // The window's form (the boxes' and dialogs' owner, the menu's place), its session and its
  // dialogs: the open dialog for the writes, the save dialog for the reads.
  TServiceCommands(TServiceHost& host, tk::TForm& window, TSession& session,
                   TFileDialog& openDialog, TFileDialog& saveDialog);

  // The window that follows the reads and writes (nullptr: none, they run unseen). Not owned.
  void SetProgressWindow(TFprogress* window) { progress_ = window; }

  // Check, dialog, start; the progress window follows a job that started, shown after
  // pauseBeforeShowMs.
  void FileJob(TJobKind kind, int32_t target, int32_t region, int pauseBeforeShowMs = 0);
  void Erase(int32_t target);
  void StopJob();
  void HeaderQuery();

  // The window's context menu from kServiceMenu; an entry that erases asks first.
  void BuildMenu();

  // A single job's end in one line: a read or write that ran to its end with its file and its
  // bytes, one stopped or cancelled with the address and blocks reached and what the file or
  // the region holds now, the erase done. A failure's line is the session's.
  void SayJobDone(const TResult& result);

 private:
  bool LinkOrSay();
  bool ProtectionPasses();
  bool MayStart();
  bool Started(const TResult& r);
  void Pick(const TServiceEntry& entry);
  bool On(const TServiceEntry& entry) const;

  TServiceHost& host_;
  tk::TForm& window_;
  TSession& session_;
  TFileDialog& openDialog_;
  TFileDialog& saveDialog_;
  TFprogress* progress_ = nullptr;
};
