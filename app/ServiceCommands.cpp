#include "ServiceCommands.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "MessageBox.h"
#include "files/Files.h"
#include "progress.h"
#include "system/Shown.h"
#include "system/Sleep.h"

namespace {
// A device that runs its application reaches its bootloader only through the handshake, and a
// cancelled firmware dialog leaves it there.
const char kNoLink[] =
    "No link to the device: press \"Update Device\" and cancel the firmware dialog, then "
    "right-click and choose \"Start the link without handshake\" (a device already in its "
    "bootloader needs only the latter).";
const char kLinkNotOpen[] =
    "The link to the device is not open: check the port, then right-click and choose \"Start "
    "the link without handshake\" (or press \"Update Device\").";
// "Erase all of target 1 (0x00000 to 0x1FFFF) on the device? This cannot be undone."
std::string EraseQuestion(int32_t target) {
  const TTarget& t = *FindTarget(target);
  return "Erase all of target " + std::to_string(t.number) + " (" + Hex(0, 5) + " to " +
         Hex(t.bytes - 1, 5) + ") on the device? This cannot be undone.";
}

// Why the check failed: a protected device, and what that means; else the port's reason.
std::string WhyRefused(const TResult& r) {
  // The way to the bootloader from the window: the handshake orders the device into it, and a
  // cancelled firmware dialog leaves it there.
  if (r.reason == TReason::ProtectionNoAnswer && r.noHandshake)
    return r.Text() +
           "; press \"Update Device\", cancel the firmware dialog, then right-click and choose "
           "\"Start the link without handshake\"";
  if (r.reason != TReason::Protected) return r.Text();
  return "the device's protection word (" + Hex(static_cast<uint32_t>(r.word), 8) +
         ") is neither 0 nor the product's marker: the device is protected, and this tool "
         "reads, writes and erases nothing on it (nothing was changed); use a device that is not "
         "protected";
}
}  // namespace

TServiceCommands::TServiceCommands(TServiceHost& host, tk::TForm& window, TSession& session,
                                   TFileDialog& openDialog, TFileDialog& saveDialog)
    : host_(host),
      window_(window),
      session_(session),
      openDialog_(openDialog),
      saveDialog_(saveDialog) {}

// A link whose port is open; else one log line says how to get one.
bool TServiceCommands::LinkOrSay() {
  if (session_.PortOpen()) return true;
  host_.Log(session_.LinkUp() ? kLinkNotOpen : kNoLink);
  return false;
}

// The protection check that gates the commands; a failed verdict shows the warning box, then
// one log line says why and what to do.
bool TServiceCommands::ProtectionPasses() {
  if (host_.CheckProtection()) return true;
  TMessageBox::Ask(&window_, tk::TIcon::Warning, "Protection", tk::TButtons::Ok);
  if (!host_.LastProtection().Ok()) host_.Log(WhyRefused(host_.LastProtection()));
  return false;
}

// Busy, no link, or a failed check: the command ends there, the log or a box says why.
bool TServiceCommands::MayStart() {
  return !host_.RefusedWhileBusy() && LinkOrSay() && ProtectionPasses();
}

// A start the session refused says why in one line.
bool TServiceCommands::Started(const TResult& r) {
  if (!r.Ok()) host_.Log(r.Text());
  return r.Ok();
}

void TServiceCommands::FileJob(TJobKind kind, int32_t target, int32_t region,
                               int pauseBeforeShowMs) {
  TFileDialog& dialog = kind == TJobKind::Read ? saveDialog_ : openDialog_;
  if (!MayStart()) return;
  dialog.InitialDir.clear();  // "Update Device" points it at the program's folder
  if (!dialog.Execute(&window_)) return;
  // Timers ran during the dialog: the link may have been closed or taken meanwhile.
  if (host_.RefusedWhileBusy() || !LinkOrSay()) return;
  if (!Started(session_.StartJob({kind, target, region, dialog.FileName, 0}))) return;
  if (pauseBeforeShowMs > 0) plat::Sleep(pauseBeforeShowMs);
  if (!progress_) return;
  progress_->FSession = &session_;
  progress_->ProgressBar1->SetLabel(kind == TJobKind::Read ? "Read" : "Write");
  progress_->Show();
  progress_->Timer1->SetEnabled(true);
}

void TServiceCommands::Erase(int32_t target) {
  if (!MayStart()) return;
  // No window of its own: T_Auto follows it, and the session says if it ended early.
  if (Started(session_.StartJob({TJobKind::Erase, target, 0, {}, 0}))) host_.FollowJob();
}

void TServiceCommands::StopJob() {
  // A stop only ends a job: the job under way needs no new verdict (and gets none while it runs).
  if (session_.Activity() == TActivity::Job) {
    session_.StopJob();
    return;
  }
  if (!MayStart()) return;
  session_.StopJob();
}

void TServiceCommands::HeaderQuery() {
  if (host_.RefusedWhileBusy() || !LinkOrSay()) return;
  const TResult r = session_.QueryHeader();
  if (r.Ok()) return;
  // The exchange failed on the port (the device gone): a box with the port's own sentence.
  if (!r.system.empty())
    TMessageBox::Ask(&window_, tk::TIcon::Warning, plat::ShownText(r.Text()), tk::TButtons::Ok);
  else
    host_.Log(r.Text());
}

void TServiceCommands::SayJobDone(const TResult& result) {
  if (!result.job) return;
  // A failure says so by itself (the session logs its reason); a stop or cancel is said here.
  if (!result.Ok() && result.reason != TReason::Cancelled) return;
  const std::string blocks =
      std::to_string(result.blocks) + (result.blocks == 1 ? " block" : " blocks");
  std::error_code ec;
  const uintmax_t bytes = std::filesystem::file_size(plat::PathOf(result.file), ec);
  const std::string size = ec ? std::string() : " (" + std::to_string(bytes) + " bytes)";
  const bool done = result.Ok();
  switch (*result.job) {
    case TJobKind::Read:
      if (done) {
        host_.Log("Read done: " + blocks + size + " in " + result.file);
      } else {
        host_.Log("Read stopped at " + Hex(result.address, 5) + " after " +
                  std::to_string(result.blocks) + " of " + std::to_string(result.ofBlocks) +
                  " blocks: " + result.file + " holds the blocks read so far" + size);
      }
      return;
    case TJobKind::Write:
      if (done) {
        host_.Log("Write done: " + blocks + size + " from " + result.file +
                  " acknowledged by the device");
      } else {
        // The blocks before the one reached hold the file's bytes; the rest is as it was.
        const uint32_t sent = static_cast<uint32_t>(result.blocks) * kBlockBytes;
        const uint32_t from = result.address - sent;
        const uintmax_t written = ec ? sent : std::min<uintmax_t>(sent, bytes);
        // The block on the wire when the job ended may have been stored unacknowledged.
        const std::string held =
            (result.blocks == 0 ? std::string("none of the file's blocks acknowledged")
                                : "the file's first " + std::to_string(written) + " bytes at " +
                                      Hex(from, 5) + " to " + Hex(result.address - 1, 5)) +
            ", perhaps the block at " + Hex(result.address, 5) + ", the rest as it was";
        host_.Log("Write stopped at " + Hex(result.address, 5) + " after " +
                  std::to_string(result.blocks) + " of " + std::to_string(result.ofBlocks) +
                  " blocks: the region is only partly written (" + held +
                  "); write the file again");
      }
      return;
    case TJobKind::Erase:
      host_.Log(done ? "Erase done: acknowledged by the device"
                     : "Erase stopped: the erase may not have finished; run it again");
      return;
  }
}

void TServiceCommands::Pick(const TServiceEntry& entry) {
  switch (entry.action) {
    case TServiceAction::Separator:
      return;
    case TServiceAction::StartLink:
      host_.StartLink();
      return;
    case TServiceAction::Read:
      FileJob(TJobKind::Read, entry.target, entry.region);
      return;
    case TServiceAction::Write:
      FileJob(TJobKind::Write, entry.target, entry.region);
      return;
    case TServiceAction::Erase:
      if (TMessageBox::Ask(&window_, tk::TIcon::Question, EraseQuestion(entry.target),
                           tk::TButtons::YesNoDefaultNo) == tk::TAnswer::Yes)
        Erase(entry.target);
      return;
    case TServiceAction::Stop:
      StopJob();
      return;
    case TServiceAction::HeaderQuery:
      HeaderQuery();
      return;
  }
}

// While the link is busy the entries are off (and their commands refuse, should one be
// reached); the stop stays on while the job it ends runs.
bool TServiceCommands::On(const TServiceEntry& entry) const {
  if (entry.action == TServiceAction::Stop)
    return !host_.Busy() || session_.Activity() == TActivity::Job;
  return !host_.Busy();
}

void TServiceCommands::BuildMenu() {
  std::vector<tk::TMenuItem> items;
  for (const TServiceEntry& entry : kServiceMenu) {
    if (entry.action == TServiceAction::Separator) {
      items.emplace_back();
      continue;
    }
    items.push_back({std::string(entry.label), [this, &entry] { Pick(entry); },
                     [this, &entry] { return On(entry); }});
  }
  window_.SetContextMenu("ServiceMenu", std::move(items));
}
