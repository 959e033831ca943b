#include "progress.h"

#include <algorithm>

#include "Session.h"

namespace {
using tk::TKind;
const tk::TComponentRow kComponents[] = {
    {"ProgressBar1", TKind::ProgressBar, nullptr, 32, 24, 265, 25, "", 0},
    {"BitBtn1", TKind::Button, nullptr, 128, 72, 75, 25, "Cancel", tk::stCancel},
};
const char* const kTabOrder[] = {"BitBtn1"};
const tk::TTimerRow kTimers[] = {{"Timer1", kProgressTimerIntervalMs, false}};
}  // namespace

// 347 x 136 with the frame; the button face of the system as background.
const tk::TFormLayout kFprogressLayout = tk::WithTables(
    {
        .name = "Fprogress",
        .caption = "Progress",
        .main = false,
        .width = 347,
        .height = 136,
        .font = "MS Sans Serif",
        .fontPoints = 8,
        .ownColour = false,
        .colour = {},
    },
    kComponents, kTabOrder, kTimers);

TFprogress::TFprogress() : tk::TFormClass(kFprogressLayout) {
  ProgressBar1 = &form_->Get<tk::TProgressBar>("ProgressBar1");
  BitBtn1 = &form_->Get<tk::TButton>("BitBtn1");
  Timer1 = &form_->Timer("Timer1");
  Timer1->OnTimer = [this] { Timer1Timer(Timer1); };
  BitBtn1->OnClick = [this] { BitBtn1Click(BitBtn1); };
  form_->OnClose = [this] {
    TCloseAction action = caHide;
    FormClose(this, action);
  };
}

TFprogress::~TFprogress() = default;

void TFprogress::Timer1Timer(void* /*Sender*/) {
  // The session sees the end here, and says in the log when the job ended before its last block.
  const bool running = FSession && FSession->PollJob();
  // The tick that finds the job ended still shows where it got to.
  if (FSession && FSession->LinkUp())
    ProgressBar1->SetPosition(std::min(FSession->View().percent, tk::TProgressBar::Max()));
  if (!running) {
    Timer1->SetEnabled(false);
    form_->Close();
  }
}

void TFprogress::BitBtn1Click(void* /*Sender*/) {
  // The worker goes idle after its block; the next tick sees the end and closes the window.
  if (FSession) FSession->CancelJob();
}

void TFprogress::FormClose(void* /*Sender*/, TCloseAction& /*Action*/) {
  // Also on a close by the frame's button while the job runs: the job ends here, and the
  // timer, still running, closes the hidden window once more on its next tick.
  if (FSession) FSession->AbortJob();
}
