// Service commands of the main window: single jobs of the link worker (read a region into a
// file, write a file into a region, erase target 1, stop a job, the header query, the link
// without handshake), offered in the window's context menu (ServiceCommands.h's table) and
// followed in the progress window.
#include "ServiceCommands.h"

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "MemoryMap.h"
#include "MessageBox.h"
#include "Unit1.h"
#include "files/Files.h"
#include "progress.h"
#include "system/Sleep.h"

namespace {
constexpr int kBeforeProgressMs = 100;  // Button11Click's pause before the window shows
// The first region number target 1 does not have (it has regions 0 and 1 only).
constexpr int kNoSuchRegion = static_cast<int>(FindTarget(1)->regions.size());

const char kNoLink[] =
    "No link to the device: press \"Update Device\", or right-click and choose \"Start the link "
    "without handshake\".";
const char kLinkNotOpen[] =
    "The link to the device is not open: check the port, then right-click and choose \"Start "
    "the link without handshake\" (or press \"Update Device\").";
// "Erase all of target 1 (0x00000 to 0x1FFFF) on the device? This cannot be undone."
std::string EraseQuestion(int32_t target) {
  const TTarget& t = *FindTarget(target);
  return "Erase all of target " + std::to_string(t.number) + " (" + Hex(0, 5) + " to " +
         Hex(t.bytes - 1, 5) + ") on the device? This cannot be undone.";
}

// A link whose port is open; else one log line says how to get one.
bool LinkOrSay(TFUpdate& form) {
  if (form.Session().PortOpen()) return true;
  form.Memo1->Append(form.Session().LinkUp() ? kLinkNotOpen : kNoLink);
  return false;
}

// Why the check failed: a protected device, and what that means; else the port's reason.
std::string WhyRefused(const TResult& r) {
  if (r.reason != TReason::Protected) return r.Text();
  return "the device's protection word (" + Hex(static_cast<uint32_t>(r.word), 8) +
         ") is neither 0 nor the product's marker: the device is protected, and this tool "
         "reads, writes and erases nothing on it (nothing was changed); use a device that is not "
         "protected";
}

// The protection check that gates the commands; a failed verdict shows the warning box, then
// one log line says why and what to do.
bool ProtectionPasses(TFUpdate& form) {
  form.Button12Click(&form);
  if (form.FProtectOK) return true;
  TMessageBox::Ask(&form.Form(), tk::TIcon::Warning, "Protection", tk::TButtons::Ok);
  if (!form.FLastProtection.Ok()) form.Memo1->Append(WhyRefused(form.FLastProtection));
  return false;
}

// Busy, no link, or a failed check: the command ends there, the log or a box says why.
bool MayStart(TFUpdate& form) {
  return !form.RefusedWhileBusy() && LinkOrSay(form) && ProtectionPasses(form);
}

// A start the session refused says why in one line.
bool Started(TFUpdate& form, const TResult& r) {
  if (!r.Ok()) form.Memo1->Append(r.Text());
  return r.Ok();
}
}  // namespace

// The file commands: check, dialog, start; the progress window follows a job that started.
void TFUpdate::RunFileCommand(TFileDialog& dialog, TJobKind kind, int target, int region,
                              int pauseBeforeShowMs) {
  if (!MayStart(*this)) return;
  dialog.InitialDir.clear();  // "Update Device" points it at the program's folder
  if (!dialog.Execute(form_.get())) return;
  // Timers ran during the dialog: the link may have been closed or taken meanwhile.
  if (RefusedWhileBusy() || !LinkOrSay(*this)) return;
  if (!Started(*this, session_->StartJob({kind, target, region, dialog.FileName, 0}))) return;
  if (pauseBeforeShowMs > 0) plat::Sleep(pauseBeforeShowMs);
  if (!Fprogress) return;
  Fprogress->FSession = session_.get();
  Fprogress->ProgressBar1->SetLabel(kind == TJobKind::Read ? "Read" : "Write");
  Fprogress->Show();
  Fprogress->Timer1->SetEnabled(true);
}

void TFUpdate::Button5Click(void*) { RunFileCommand(SaveDialog1, TJobKind::Read, 0, 0); }
void TFUpdate::Button6Click(void*) { RunFileCommand(OpenDialog1, TJobKind::Write, 0, 0); }
void TFUpdate::Button3Click(void*) { RunFileCommand(SaveDialog1, TJobKind::Read, 1, 0); }
void TFUpdate::Button8Click(void*) { RunFileCommand(SaveDialog1, TJobKind::Read, 1, 1); }
void TFUpdate::Button7Click(void*) { RunFileCommand(OpenDialog1, TJobKind::Write, 1, 0); }
void TFUpdate::Button10Click(void*) { RunFileCommand(OpenDialog1, TJobKind::Write, 1, 1); }
// Target 1 has no region 2: the start refuses it and nothing more happens.
void TFUpdate::Button9Click(void*) {
  RunFileCommand(SaveDialog1, TJobKind::Read, 1, kNoSuchRegion);
}
void TFUpdate::Button11Click(void*) {
  RunFileCommand(OpenDialog1, TJobKind::Write, 1, kNoSuchRegion, kBeforeProgressMs);
}

void TFUpdate::Button1Click(void*) {
  if (!MayStart(*this)) return;
  // No window of its own: T_Auto follows it, and the session says if it ended early.
  if (Started(*this, session_->StartJob({TJobKind::Erase, kEraseTarget, 0, {}, 0})))
    T_Auto->SetEnabled(true);
}

void TFUpdate::BitBtn1Click(void*) {
  // A stop only ends a job: the job under way needs no new verdict (and gets none while it runs).
  if (session_->Activity() == TActivity::Job) {
    session_->StopJob();
    return;
  }
  if (!MayStart(*this)) return;
  session_->StopJob();
}

void TFUpdate::Button4Click(void*) {
  if (RefusedWhileBusy() || !LinkOrSay(*this)) return;
  const TResult r = session_->QueryHeader();
  if (r.Ok()) return;
  // The exchange failed on the port (the device gone): a box with the port's own sentence.
  if (!r.system.empty())
    TMessageBox::Ask(form_.get(), tk::TIcon::Warning, r.Text(), tk::TButtons::Ok);
  else
    Memo1->Append(r.Text());
}

void TFUpdate::Button2Click(void*) {
  // The run on the stack holds the worker; replacing it would pull it from under the run.
  if (RefusedWhileBusy()) return;
  const TResult r = session_->StartLink(CB_ComPort->Text());
  if (CB_ComPort->Text().empty() && !r.Ok()) {
    FLinkFailureSaid = true;
    Memo1->Append(kNoPortLine);  // not the folder "/dev/" that the worker tried
  } else {
    SayWhyTheLinkFailed(r);
  }
  Label1->SetText(r.Ok() ? "Initialized" : "Error in init");
}

void TFUpdate::SayJobDone(const TResult& result) {
  if (!result.Ok() || !result.job) return;  // a failure or a stop says so by itself
  const std::string blocks =
      std::to_string(result.blocks) + (result.blocks == 1 ? " block" : " blocks");
  std::error_code ec;
  const uintmax_t bytes = std::filesystem::file_size(plat::PathOf(result.file), ec);
  const std::string size = ec ? std::string() : " (" + std::to_string(bytes) + " bytes)";
  if (*result.job == TJobKind::Read)
    Memo1->Append("Read done: " + blocks + size + " in " + result.file);
  else if (*result.job == TJobKind::Write)
    Memo1->Append("Write done: " + blocks + size + " from " + result.file +
                  " acknowledged by the device");
}

void TFUpdate::BuildServiceMenu() {
  const auto pick = [this](const TServiceEntry& entry) {
    switch (entry.action) {
      case TServiceAction::Separator:
        return;
      case TServiceAction::StartLink:
        Button2Click(this);
        return;
      case TServiceAction::Read:
        RunFileCommand(SaveDialog1, TJobKind::Read, entry.target, entry.region);
        return;
      case TServiceAction::Write:
        RunFileCommand(OpenDialog1, TJobKind::Write, entry.target, entry.region);
        return;
      case TServiceAction::Erase:
        if (TMessageBox::Ask(form_.get(), tk::TIcon::Question, EraseQuestion(entry.target),
                             tk::TButtons::YesNo) == tk::TAnswer::Yes)
          Button1Click(this);
        return;
      case TServiceAction::Stop:
        BitBtn1Click(this);
        return;
      case TServiceAction::HeaderQuery:
        Button4Click(this);
        return;
    }
  };
  // While the link is busy the entries are off (and their commands refuse, should one be
  // reached); the stop stays on while the job it ends runs.
  const auto on = [this](const TServiceEntry& entry) {
    if (entry.action == TServiceAction::Stop)
      return !Busy() || session_->Activity() == TActivity::Job;
    return !Busy();
  };
  std::vector<tk::TMenuItem> items;
  for (const TServiceEntry& entry : kServiceMenu) {
    if (entry.action == TServiceAction::Separator) {
      items.emplace_back();
      continue;
    }
    items.push_back({std::string(entry.label), [&entry, pick] { pick(entry); },
                     [&entry, on] { return on(entry); }});
  }
  form_->SetContextMenu("ServiceMenu", std::move(items));
}
