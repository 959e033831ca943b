// Service commands of the main window: single jobs of the link worker (read a region into a
// file, write a file into a region, erase target 1, stop a job, the header query, the link
// without handshake), offered in the window's context menu and followed in the progress window.
#include "Handshake.h"
#include "MessageBox.h"
#include "Sleep.h"
#include "Unit1.h"
#include "arm_usb.h"
#include "progress.h"

namespace {
constexpr int kBeforeProgressMs = 100;  // Button11Click's pause before the window shows
constexpr uint8_t kNoSuchRegion = 2;    // target 1 has regions 0 and 1 only

const char kNoLink[] =
    "No link to the device: press \"Update Device\", or right-click and choose \"Start the link "
    "without handshake\".";
const char kLinkNotOpen[] =
    "The link to the device is not open: check the port, then right-click and choose \"Start "
    "the link without handshake\" (or press \"Update Device\").";
const char kUpdateRunning[] = "An update is running: wait until it has ended.";
const char kEraseQuestion[] =
    "Erase all of target 1 (0x00000 to 0x1FFFF) on the device? This cannot be undone.";

// The worker, when there is one whose port is open; else one log line says how to get one.
Tarm_SER* LinkOrSay(TFUpdate& form) {
  Tarm_SER* worker = ArmSer;
  if (worker && worker->FPortOpen.load() == 1) return worker;
  form.Memo1->Append(worker ? kLinkNotOpen : kNoLink);
  return nullptr;
}

// The protection check that gates the commands; a failed verdict shows the warning box.
bool ProtectionPasses(TFUpdate& form) {
  form.Button12Click(&form);
  if (form.FProtectOK) return true;
  TMessageBox::Ask(&form.Form(), tk::TIcon::Warning, "Protection", tk::TButtons::Ok);
  return false;
}

enum class TFileJob { Read, Write };

// The file commands: check, dialog, start; the progress window follows a job that started.
void RunFileCommand(TFUpdate& form, TFileDialog& dialog, TFileJob job, int target, uint8_t region,
                    int pauseBeforeShowMs = 0) {
  if (!LinkOrSay(form) || !ProtectionPasses(form)) return;
  dialog.InitialDir.clear();  // "Update Device" points it at the program's folder
  if (!dialog.Execute(&form.Form())) return;
  // Timers ran during the dialog: the link may have been closed or replaced meanwhile.
  Tarm_SER* worker = LinkOrSay(form);
  if (!worker) return;
  worker->FFileName = dialog.FileName;
  int32_t answer = startBusy;
  if (job == TFileJob::Read) {
    answer = target == 0 ? worker->BeginRead0(region, 0) : worker->BeginRead1(region, 0);
  } else {
    int32_t size = 0;
    answer = target == 0 ? worker->BeginWrite0(region, size) : worker->BeginWrite1(region, size);
  }
  if (answer != startOK) return;
  if (pauseBeforeShowMs > 0) plat::Sleep(pauseBeforeShowMs);
  if (!Fprogress) return;
  Fprogress->Show();
  Fprogress->Timer1->SetEnabled(true);
}
}  // namespace

void TFUpdate::Button5Click(void*) { RunFileCommand(*this, SaveDialog1, TFileJob::Read, 0, 0); }
void TFUpdate::Button6Click(void*) { RunFileCommand(*this, OpenDialog1, TFileJob::Write, 0, 0); }
void TFUpdate::Button3Click(void*) { RunFileCommand(*this, SaveDialog1, TFileJob::Read, 1, 0); }
void TFUpdate::Button8Click(void*) { RunFileCommand(*this, SaveDialog1, TFileJob::Read, 1, 1); }
void TFUpdate::Button7Click(void*) { RunFileCommand(*this, OpenDialog1, TFileJob::Write, 1, 0); }
void TFUpdate::Button10Click(void*) { RunFileCommand(*this, OpenDialog1, TFileJob::Write, 1, 1); }
// Target 1 has no region 2: the start refuses it and nothing more happens.
void TFUpdate::Button9Click(void*) {
  RunFileCommand(*this, SaveDialog1, TFileJob::Read, 1, kNoSuchRegion);
}
void TFUpdate::Button11Click(void*) {
  RunFileCommand(*this, OpenDialog1, TFileJob::Write, 1, kNoSuchRegion, kBeforeProgressMs);
}

void TFUpdate::Button1Click(void*) {
  Tarm_SER* worker = LinkOrSay(*this);
  if (!worker || !ProtectionPasses(*this)) return;
  worker->BeginErase1();
}

void TFUpdate::BitBtn1Click(void*) {
  Tarm_SER* worker = LinkOrSay(*this);
  if (!worker || !ProtectionPasses(*this)) return;
  worker->StopJob();
}

void TFUpdate::Button4Click(void*) {
  Tarm_SER* worker = LinkOrSay(*this);
  // The port belongs to a running job: the query would cut into its frames.
  if (!worker || worker->FJob.load() != jobIdle) return;
  worker->QueryHeader1();
}

void TFUpdate::Button2Click(void*) {
  // The run on the stack holds the worker; replacing it would pull it from under the run.
  if (Busy() || T_Avvio_Auto->Enabled()) {
    Memo1->Append(kUpdateRunning);
    return;
  }
  // The old worker holds the port: the new one could not open it.
  if (ArmSer) Button15Click(this);
  const bool open = StartLink(CB_ComPort->Text());
  Label1->SetText(open ? "Initialized" : "Error in init");
}

void TFUpdate::BuildServiceMenu() {
  auto add = [](const char* text, std::function<void()> run) {
    return tk::TMenuItem{text, std::move(run), {}};
  };
  const tk::TMenuItem separator{};
  form_->SetContextMenu(
      "ServiceMenu",
      {add("Start the link without handshake", [this] { Button2Click(this); }), separator,
       add("Read device memory to file...", [this] { Button5Click(this); }),
       add("Write file to device memory...", [this] { Button6Click(this); }), separator,
       add("Read target 1, first 64 KB, to file...", [this] { Button3Click(this); }),
       add("Read target 1, second 64 KB, to file...", [this] { Button8Click(this); }),
       add("Write file to target 1, first 64 KB...", [this] { Button7Click(this); }),
       add("Write file to target 1, second 64 KB...", [this] { Button10Click(this); }),
       add("Erase target 1...",
           [this] {
             if (TMessageBox::Ask(form_.get(), tk::TIcon::Question, kEraseQuestion,
                                  tk::TButtons::YesNo) == tk::TAnswer::Yes)
               Button1Click(this);
           }),
       separator, add("Stop the running job", [this] { BitBtn1Click(this); }),
       add("Send the target 1 header query", [this] { Button4Click(this); })});
}
