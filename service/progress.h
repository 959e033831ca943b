// Progress window of the single-job commands: follows the running job and lets the user cancel it.
// Written against the toolkit interface, like the main window.
#pragma once

#include <memory>

#include "Toolkit.h"

class TSession;

constexpr int kProgressTimerIntervalMs = 100;  // progress refresh while a job runs

// What becomes of a window that is being closed; a secondary window is hidden by default.
enum TCloseAction { caNone, caHide };

// The progress window's components, positions and timer.
extern const tk::TFormLayout kFprogressLayout;

class TFprogress : public tk::TFormClass {
 public:
  TFprogress();
  ~TFprogress();

  bool Visible() const { return form_->Visible(); }

  // The session whose single job this window follows (set by the command that shows it).
  TSession* FSession = nullptr;

  tk::TProgressBar* ProgressBar1;
  tk::TButton* BitBtn1;
  tk::TTimer* Timer1;

  // Handlers. They follow the session's single job; without one the job counts as ended.
  void Timer1Timer(void* Sender);   // bar to the job's percentage; closes once the job ended
  void BitBtn1Click(void* Sender);  // cancel: the worker goes idle, the next tick closes
  void FormClose(void* Sender, TCloseAction& Action);  // ends the job now, closes its file
};
