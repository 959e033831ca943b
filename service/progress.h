// Progress window of the single-job commands: follows the running job and lets the user cancel it.
// Written against the toolkit interface, like the main window.
#pragma once

#include <memory>

#include "Toolkit.h"

constexpr int kProgressTimerIntervalMs = 100;  // progress refresh while a job runs

// What becomes of a window that is being closed; a secondary window is hidden by default.
enum TCloseAction { caNone, caHide };

// The progress window's components, positions and timer.
extern const tk::TFormSpec kFprogressLayout;

class TFprogress {
  std::unique_ptr<tk::TForm> form_;  // first: the components below live in it

 public:
  TFprogress();
  ~TFprogress();
  TFprogress(const TFprogress&) = delete;
  TFprogress& operator=(const TFprogress&) = delete;

  tk::TForm& Form() const { return *form_; }
  void Show() { form_->Show(); }
  void Close() { form_->Close(); }
  bool Visible() const { return form_->Visible(); }

  tk::TProgressBar* ProgressBar1;
  tk::TButton* BitBtn1;
  tk::TTimer* Timer1;

  // Handlers. They follow the job of the worker in ArmSer; without one the job counts as ended.
  void Timer1Timer(void* Sender);   // bar to the job's percentage; closes once the job ended
  void BitBtn1Click(void* Sender);  // cancel: the worker goes idle, the next tick closes
  void FormClose(void* Sender, TCloseAction& Action);  // ends the job now, closes its file
};

extern TFprogress* Fprogress;
