#include "Unit1.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "Handshake.h"
#include "Image.h"
#include "QxVersion.h"
#include "ServiceCommands.h"
#include "UpdateSequence.h"
#include "files/Files.h"
#include "ports/PortProbe.h"
#include "ports/PortRoots.h"
#include "ports/PortWatch.h"
#include "system/Shown.h"
#include "system/Sleep.h"

TFUpdate* FUpdate = nullptr;

namespace {
constexpr int kClientWidth = 363;
constexpr int kClientHeight = 421;
constexpr int kBeforeCloseOnCancelMs = 200;  // after the firmware dialog was cancelled
const char kRetryQuestion[] = "Do you want to try to program the board again?";
const char kNoUsbIdentity[] = "no USB identity: not a USB port, or the system tells none";
constexpr int kBeforeProgressMs = 100;  // Button11Click's pause before the window shows
// The first region number target 1 does not have (it has regions 0 and 1 only).
constexpr int kNoSuchRegion = static_cast<int>(FindTarget(1)->regions.size());

using tk::TKind;
constexpr unsigned kBold = tk::stBold;

// Panel_Button is larger than the client area on purpose: it covers it whole.
const tk::TComponentRow kComponents[] = {
    {"Panel_Button", TKind::Panel, nullptr, 0, 0, 489, 441, "", tk::stFaceColour},
    {"Label5", TKind::Label, "Panel_Button", 16, 8, 120, 13, "Select the COM Port:", 0},
    {"Label2", TKind::Label, "Panel_Button", 272, 8, 84, 13, "Version: " QX_VERSION, 0},
    {"CB_ComPort", TKind::ComboBox, "Panel_Button", 16, 32, 161, 21, "", 0},
    {"Btn_Update_ComList", TKind::Button, "Panel_Button", 16, 64, 161, 25, "Update COMport List",
     tk::stRetryIcon},
    {"Button14", TKind::Button, "Panel_Button", 16, 104, 161, 25, "Update Device", 0},
    {"Label1", TKind::Label, "Panel_Button", 192, 117, 20, 13, "----", tk::stAutoSize},
    {"PB1", TKind::ProgressBar, "Panel_Button", 16, 144, 329, 17, "", 0},
    {"Memo1", TKind::Memo, "Panel_Button", 16, 176, 329, 225, "", tk::stLog},
    {"Label3", TKind::Label, "Panel_Button", 16, 392, 20, 13, "----", tk::stHidden},
    {"Panel_Auto", TKind::Panel, nullptr, 16, 8, 401, 161, "", 0},
    {"Label4", TKind::Label, "Panel_Auto", 8, 8, 80, 13, "INIT :", 0},
    {"LInit", TKind::Label, "Panel_Auto", 96, 8, 200, 13, "Waiting...", kBold},
    {"Label6", TKind::Label, "Panel_Auto", 8, 32, 80, 13, "FIRMWARE :", 0},
    {"LFirm", TKind::Label, "Panel_Auto", 96, 32, 200, 13, "Waiting...", kBold},
    {"Label8", TKind::Label, "Panel_Auto", 8, 56, 80, 13, "PROJECT :", 0},
    {"LProj", TKind::Label, "Panel_Auto", 96, 56, 200, 13, "Waiting...", kBold},
    {"GPB", TKind::ProgressBar, "Panel_Auto", 8, 88, 385, 17, "", 0},
    {"Label7", TKind::Label, "Panel_Auto", 8, 120, 20, 13, "----", tk::stHidden},
    {"Label9", TKind::Label, "Panel_Auto", 320, 140, 73, 13, "Ver. 1.002", 0},
};
const char* const kTabOrder[] = {"CB_ComPort", "Button14", "Btn_Update_ComList", "Memo1"};
const tk::TTimerRow kTimers[] = {
    {"Timer1", kTimer1IntervalMs, true},
    {"T_Auto", kT_AutoIntervalMs, false},
    {"T_Avvio_Auto", kT_Avvio_AutoIntervalMs, false},
};
}  // namespace

const tk::TFormLayout kFUpdateLayout = tk::WithTables(
    {
        .name = "FUpdate",
        .caption = "QX40528 CAN Analyzer USB Firmware Update",
        .main = true,
        .width = kClientWidth,
        .height = kClientHeight,
        .font = "Verdana",
        .fontPoints = 8,
        .ownColour = true,
        .colour = {248, 247, 237},
    },
    kComponents, kTabOrder, kTimers);

// What the session tells the window: its log lines into Memo1, the protection verdict into
// FProtectOK, the update's progress into PB1; its waits give the window its messages.
class TFUpdate::TObserver : public TSessionObserver {
 public:
  explicit TObserver(TFUpdate& form) : form_(form) {}
  void Log(const std::string& line) override {
    tk::SetBusyCursor(false);                    // the first line says what goes on
    form_.Memo1->Append(plat::ShownText(line));  // a reason may carry a device's own words
  }
  void Phase(TPhase phase) override {
    if (phase == TPhase::Write) form_.PB1->SetLabel("Write");
    if (phase == TPhase::Read) {
      form_.PB1->SetPosition(0);  // the bar starts again for the read
      form_.PB1->SetLabel("Read-back");
    }
  }
  void Ended(TActivity what, const TResult& result) override {
    if (what == TActivity::Job) form_.service_->SayJobDone(result);
  }
  void Progress(int percent) override {
    // The single jobs have their own window; PB1 shows the update's and the erase's.
    if (form_.FInRun || form_.T_Auto->Enabled())
      form_.PB1->SetPosition(std::min(percent, tk::TProgressBar::Max()));
  }
  void ProtectionJudged(bool ok, int32_t /*word*/) override { form_.FProtectOK = ok; }
  void RunOutcome(const TResult& result) override { form_.SayWhyTheRunFailed(result); }
  void Pump() override { tk::ProcessMessages(); }
  bool QuitWanted() override { return form_.FClosing; }

 private:
  TFUpdate& form_;
};

// What the service commands see of the window.
class TFUpdate::TServiceSide final : public TServiceHost {
 public:
  explicit TServiceSide(TFUpdate& form) : form_(form) {}
  bool Busy() const override { return form_.Busy(); }
  bool RefusedWhileBusy() override { return form_.RefusedWhileBusy(); }
  void Log(const std::string& line) override { form_.Memo1->Append(plat::ShownText(line)); }
  bool CheckProtection() override {
    form_.Button12Click(&form_);
    return form_.FProtectOK;
  }
  const TResult& LastProtection() const override { return form_.FLastProtection; }
  void FollowJob() override { form_.T_Auto->SetEnabled(true); }
  void StartLink() override { form_.Button2Click(&form_); }

 private:
  TFUpdate& form_;
};

TFUpdate::TFUpdate()
    : tk::TFormClass(kFUpdateLayout),
      observer_(std::make_unique<TObserver>(*this)),
      session_(std::make_unique<TSession>(*observer_)) {
  tk::TForm& f = *form_;
  Panel_Button = &f.Get<tk::TPanel>("Panel_Button");
  Label5 = &f.Get<tk::TLabel>("Label5");
  Label2 = &f.Get<tk::TLabel>("Label2");
  CB_ComPort = &f.Get<tk::TComboBox>("CB_ComPort");
  Btn_Update_ComList = &f.Get<tk::TButton>("Btn_Update_ComList");
  Button14 = &f.Get<tk::TButton>("Button14");
  Label1 = &f.Get<tk::TLabel>("Label1");
  PB1 = &f.Get<tk::TProgressBar>("PB1");
  Memo1 = &f.Get<tk::TMemo>("Memo1");
  Label3 = &f.Get<tk::TLabel>("Label3");
  Panel_Auto = &f.Get<tk::TPanel>("Panel_Auto");
  LInit = &f.Get<tk::TLabel>("LInit");
  LFirm = &f.Get<tk::TLabel>("LFirm");
  LProj = &f.Get<tk::TLabel>("LProj");
  GPB = &f.Get<tk::TProgressBar>("GPB");
  Label7 = &f.Get<tk::TLabel>("Label7");
  Timer1 = &f.Timer("Timer1");
  T_Auto = &f.Timer("T_Auto");
  T_Avvio_Auto = &f.Timer("T_Avvio_Auto");

  Btn_Update_ComList->OnClick = [this] { Btn_Update_ComListClick(Btn_Update_ComList); };
  Button14->OnClick = [this] { Button14Click(Button14); };
  Timer1->OnTimer = [this] { Timer1Timer(Timer1); };
  T_Auto->OnTimer = [this] { T_AutoTimer(T_Auto); };
  T_Avvio_Auto->OnTimer = [this] { T_Avvio_AutoTimer(T_Avvio_Auto); };
  f.OnClose = [this] { FormClose(this); };

  // An image is any file: the firmware's own extension first, everything else after it.
  OpenDialog1.Filter = "Firmware for QX40528 (*.sim)|*.sim|All files (*)|*";
  SaveDialog1.DefaultExt = ".bin";

  serviceSide_ = std::make_unique<TServiceSide>(*this);
  service_ =
      std::make_unique<TServiceCommands>(*serviceSide_, f, *session_, OpenDialog1, SaveDialog1);
  service_->BuildMenu();
  // Only the tests set these: their own folder of port names and tree of USB identities, where
  // a device back under another name after the boot order is looked for.
  const char* devRoot = std::getenv("QXUPDATE_TEST_DEV_ROOT");
  const char* sysRoot = std::getenv("QXUPDATE_TEST_SYS_ROOT");
  plat::SetPortRoots({devRoot ? devRoot : "", sysRoot ? sysRoot : ""});
  FormCreate(this);
  // Ended without the loop coming back (the display gone, logoff): nothing left running or
  // half written.
  tk::SetEmergencyEnd([this] { session_->EndNow(); });
}

// The session goes first (members in reverse): whatever runs is aborted, the link closed.
TFUpdate::~TFUpdate() { tk::SetEmergencyEnd(nullptr); }

void TFUpdate::FormCreate(void* /*Sender*/) {
  Btn_Update_ComListClick(this);
  Panel_Button->SetVisible(true);
  Panel_Auto->SetVisible(false);
  form_->SetClientSize(kClientWidth, kClientHeight);
  Memo1->Clear();
  PB1->SetPosition(0);
}

// The window's own close handler, so that the port and the files are left sound. It returns at
// once and the window goes: a run on the stack leaves its wait and closes the link itself, an
// idle link is closed with its pauses as the session goes, after the loop has ended.
void TFUpdate::FormClose(void* /*Sender*/) {
  FClosing = true;
  T_Avvio_Auto->SetEnabled(false);
  session_->Shutdown();
}

void TFUpdate::Btn_Update_ComListClick(void* /*Sender*/) {
  const std::vector<std::string> ports = ListComPorts();
  std::vector<std::string> tips;
  for (const std::string& port : ports) tips.push_back(PortTip(port));
  FillPortList(*CB_ComPort, ports, tips);
}

std::string PortTip(const std::string& entry) {
  const TUsbIdentity u = IdentityBefore(entry);
  if (!u.Known()) return kNoUsbIdentity;
  // The fields of the port's line in qxflash list, in its order.
  std::string tip = u.vendor + ":" + u.product;
  for (const std::string& field :
       {u.manufacturer, u.productName, u.serial.empty() ? "" : "serial " + u.serial,
        u.location.empty() ? "" : "usb " + u.location})
    if (!field.empty()) tip += "  " + field;
  // A device's own strings may hold anything: the tip shows no controls.
  return plat::ShownText(tip);
}

void FillPortList(tk::TComboBox& box, const std::vector<std::string>& ports,
                  const std::vector<std::string>& tips) {
  box.Clear();
  for (size_t i = 0; i < ports.size(); ++i) {
    box.Add(ports[i]);
    if (i < tips.size()) box.SetItemTip(static_cast<int>(i), tips[i]);
  }
  box.SetItemIndex(ports.empty() ? -1 : 0);
}

// ---- handshake and link ----

namespace {
// Sets a flag for as long as a handler runs, whatever way it leaves.
class TBusyScope {
 public:
  TBusyScope(bool& flag, TFUpdate& form, void (TFUpdate::*refresh)())
      : flag_(flag), form_(form), refresh_(refresh) {
    flag_ = true;
    (form_.*refresh_)();
  }
  ~TBusyScope() {
    flag_ = false;
    (form_.*refresh_)();
  }
  TBusyScope(const TBusyScope&) = delete;
  TBusyScope& operator=(const TBusyScope&) = delete;

 private:
  bool& flag_;
  TFUpdate& form_;
  void (TFUpdate::*refresh_)();
};

// A link that is up but whose port did not open, or not yet.
bool LinkFailure(TReason r) { return r == TReason::LinkNotOpen || r == TReason::LinkSlow; }
}  // namespace

bool TFUpdate::Busy() const {
  return FInHandshake || FInRun || session_->Busy() || T_Avvio_Auto->Enabled();
}

bool TFUpdate::RefusedWhileBusy() {
  if (!Busy()) return false;
  // Between a Yes of the retry box and the next run the session is idle: the window is not.
  const TResult refusal = session_->Busy()
                              ? session_->Refusal()
                              : TResult::Fail(TReason::Refused, "an update is about to start");
  Memo1->Append(plat::ShownText(refusal.Text()));
  return true;
}

void TFUpdate::UpdateControls() {
  // Off while a handshake or a run is under way or about to start on the link it opened.
  const bool free = !FInHandshake && !FInRun && !T_Avvio_Auto->Enabled();
  Button14->SetEnabled(free);
  CB_ComPort->SetEnabled(free);
  Btn_Update_ComList->SetEnabled(free);
}

void TFUpdate::Button14Click(void* /*Sender*/) {
  // The button is off while a handshake or a run is under way or about to start.
  if (FInHandshake || FInRun || FClosing || T_Avvio_Auto->Enabled()) return;
  // A single job holds the link: the handshake would pull it from under the job.
  if (RefusedWhileBusy()) return;
  TBusyScope busy(FInHandshake, *this, &TFUpdate::UpdateControls);
  Memo1->Clear();
  PB1->SetLabel("");
  // The handshake closes a link left up by an earlier attempt before anything else.
  if (session_->LinkUp()) Label1->SetText("Closed");
  // Some 2 s pass before the dialog or the first line: the pointer says the window works.
  struct TBusyPointer {
    TBusyPointer() { tk::SetBusyCursor(true); }
    ~TBusyPointer() { tk::SetBusyCursor(false); }
  } pointer;
  tk::ProcessMessages();  // the emptied log is painted before the handshake blocks

  if (CB_ComPort->Text().empty()) {
    // "/dev/" would be opened, and said to be a folder.
    Memo1->Append("Error when try to open the COM Port.");
    Memo1->Append(kNoPortLine);
    return;
  }
  // The session logs the handshake's own lines; each failure is followed by why and what to do.
  const TResult r = session_->Connect(CB_ComPort->Text());
  SayWhyTheLinkFailed(r);
  // A link whose port did not open, or not yet, is the failed init: the dialog still comes.
  if (!r.Ok() && !LinkFailure(r.reason)) return;
  if (Panel_Button->Visible()) Label1->SetText(r.Ok() ? "Initialized" : "Error in init");

  OpenDialog1.InitialDir = FirmwareDialogDir();
  tk::SetBusyCursor(false);
  const bool chosen = OpenDialog1.Execute(form_.get());
  if (FClosing) return;  // the link is closed as the session goes
  const bool taken = chosen && FirmwareTaken(OpenDialog1.FileName);
  if (FClosing) return;
  if (taken) {
    Memo1->Clear();
    FFirmwareFile = OpenDialog1.FileName;
    T_Avvio_Auto->SetEnabled(true);
    return;
  }
  // No run request: the device stays in its bootloader, where "Start the link without
  // handshake" reaches it for the service jobs (a device found in its bootloader may also hold a
  // partly written image that must not be started).
  plat::Sleep(kBeforeCloseOnCancelMs);
  Button15Click(this);
}

bool TFUpdate::FirmwareTaken(const std::string& file) {
  FFirmwareForced = false;
  TImage image(file);
  // Held here only to be looked at; the run holds it again where the sequence reads the file,
  // and says there why a file that cannot be used at all is not written.
  const TResult r = HoldImage(image);
  if (r.format == TImageFormat::Raw) return true;
  std::string question = r.detail + ".\n\nWrite it into the device anyway?";
  question[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(question[0])));
  if (TMessageBox::Ask(form_.get(), tk::TIcon::Warning, question, tk::TButtons::YesNoDefaultNo) !=
      tk::TAnswer::Yes)
    return false;
  FFirmwareForced = true;
  return true;
}

// Linux: where the last firmware came from, else the user's home (the program's folder is
// /usr/bin there). Windows: the program's folder, where the images are kept beside it.
std::string TFUpdate::FirmwareDialogDir() const {
#ifdef _WIN32
  return tk::ApplicationDir();
#else
  if (!FFirmwareFile.empty()) {
    const std::string folder = plat::Utf8Of(plat::PathOf(FFirmwareFile).parent_path());
    std::error_code ec;
    if (!folder.empty() && std::filesystem::is_directory(plat::PathOf(folder), ec)) return folder;
  }
  const std::string home = tk::HomeDir();
  return home.empty() ? tk::ApplicationDir() : home;
#endif
}

void TFUpdate::SayWhyTheLinkFailed(const TResult& result) {
  FLinkFailureSaid = LinkFailure(result.reason);
  // The window closing needs no word.
  if (!result.Ok() && result.reason != TReason::Cancelled)
    Memo1->Append(plat::ShownText(result.Text()));
}

void TFUpdate::Button2Click(void* /*Sender*/) {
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

void TFUpdate::Button15Click(void* /*Sender*/) {
  session_->CloseLink();
  Label1->SetText("Closed");
}

void TFUpdate::Timer1Timer(void* /*Sender*/) {
  const TLinkView link = session_->View();
  if (!link.linkUp) return;
  Label3->SetText(std::to_string(JobNumber(link.job)) + "  " + std::to_string(link.blocks) + "  " +
                  (link.error ? "1" : "0"));
}

// ---- the automatic update ----

void TFUpdate::T_Avvio_AutoTimer(void* /*Sender*/) {
  T_Avvio_Auto->SetEnabled(false);
  RunUpdate();
}

void TFUpdate::RunUpdate() {
  // A run already on the stack (its waits handle window messages) finishes on its own.
  if (FInRun || FInHandshake || FClosing || !session_->LinkUp()) return;
  TBusyScope busy(FInRun, *this, &TFUpdate::UpdateControls);
  TImage image(FFirmwareFile);
  image.force = FFirmwareForced;
  const TSession::TRun run =
      session_->RunUpdate(image, [this](const TResult&) { return AskRetry(); });
  if (run.retry) {
    T_Avvio_Auto->SetEnabled(true);  // a new run on the same link, with a new protection check
  } else if (!session_->LinkUp() && !FClosing) {
    Label1->SetText("Closed");
  }
}

bool TFUpdate::AskRetry() {
  const tk::TAnswer answer =
      TMessageBox::Ask(form_.get(), tk::TIcon::Information, kRetryQuestion, tk::TButtons::YesNo);
  if (answer != tk::TAnswer::Yes || FClosing) return false;
  Memo1->Clear();
  return true;
}

void TFUpdate::SayWhyTheRunFailed(const TResult& result) {
  if (result.Ok() || result.reason == TReason::Cancelled) return;  // done, or the window closing
  if (FLinkFailureSaid && LinkFailure(result.reason)) return;      // said as the link started
  Memo1->Append(plat::ShownText(result.Text()));
}

// Follows a single job that has no window of its own (the erase) until the session saw it end.
void TFUpdate::T_AutoTimer(void* /*Sender*/) {
  if (!session_->PollJob()) T_Auto->SetEnabled(false);
}

void TFUpdate::Button12Click(void* /*Sender*/) { FLastProtection = session_->CheckProtection(); }

void TFUpdate::Button13Click(void* /*Sender*/) { session_->RunRequest(); }

// ---- the service commands ----

void TFUpdate::SetProgressWindow(TFprogress* window) { service_->SetProgressWindow(window); }

void TFUpdate::Button5Click(void*) { service_->FileJob(TJobKind::Read, 0, 0); }
void TFUpdate::Button6Click(void*) { service_->FileJob(TJobKind::Write, 0, 0); }
void TFUpdate::Button3Click(void*) { service_->FileJob(TJobKind::Read, 1, 0); }
void TFUpdate::Button8Click(void*) { service_->FileJob(TJobKind::Read, 1, 1); }
void TFUpdate::Button7Click(void*) { service_->FileJob(TJobKind::Write, 1, 0); }
void TFUpdate::Button10Click(void*) { service_->FileJob(TJobKind::Write, 1, 1); }
// Target 1 has no region 2: the start refuses it and nothing more happens.
void TFUpdate::Button9Click(void*) { service_->FileJob(TJobKind::Read, 1, kNoSuchRegion); }
void TFUpdate::Button11Click(void*) {
  service_->FileJob(TJobKind::Write, 1, kNoSuchRegion, kBeforeProgressMs);
}
void TFUpdate::Button1Click(void*) { service_->Erase(kEraseTarget); }
void TFUpdate::BitBtn1Click(void*) { service_->StopJob(); }
void TFUpdate::Button4Click(void*) { service_->HeaderQuery(); }
