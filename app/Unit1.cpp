#include "Unit1.h"

#include <algorithm>
#include <iterator>

#include "Handshake.h"
#include "PortProbe.h"
#include "Sleep.h"
#include "UpdateSequence.h"
#include "arm_usb.h"

TFUpdate* FUpdate = nullptr;

namespace {
constexpr int kClientWidth = 363;
constexpr int kClientHeight = 421;
constexpr int kBeforeCloseOnCancelMs = 200;  // after the firmware dialog was cancelled
constexpr int kJobPollMs = 10;               // one pass of the wait for a job
const char kRetryQuestion[] = "Do you want to try to program the board again?";

using tk::TKind;
constexpr unsigned kBold = tk::stBold;

// Panel_Button is larger than the client area on purpose: it covers it whole.
const tk::TComponentSpec kComponents[] = {
    {"Panel_Button", TKind::Panel, nullptr, 0, 0, 489, 441, "", tk::stFaceColour},
    {"Label5", TKind::Label, "Panel_Button", 16, 8, 120, 13, "Select the COM Port:", 0},
    {"Label2", TKind::Label, "Panel_Button", 272, 8, 84, 13, "Version: 1.005", 0},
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
const tk::TTimerSpec kTimers[] = {
    {"Timer1", kTimer1IntervalMs, true},
    {"T_Auto", kT_AutoIntervalMs, false},
    {"T_Avvio_Auto", kT_Avvio_AutoIntervalMs, false},
};
}  // namespace

const tk::TFormSpec kFUpdateLayout = {
    .name = "FUpdate",
    .caption = "QX40528 CAN Analyzer USB Firmware Update",
    .main = true,
    .width = kClientWidth,
    .height = kClientHeight,
    .font = "Verdana",
    .fontPoints = 8,
    .ownColour = true,
    .colour = {248, 247, 237},
    .components = kComponents,
    .componentCount = std::size(kComponents),
    .tabOrder = kTabOrder,
    .tabCount = std::size(kTabOrder),
    .timers = kTimers,
    .timerCount = std::size(kTimers),
};

TFUpdate::TFUpdate() : form_(tk::MakeForm(kFUpdateLayout)) {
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

  OpenDialog1.Filter = "Firmware for QX40528 (*.sim)|*.sim";
  SaveDialog1.DefaultExt = ".bin";

  // Device name and baud rate are set before each open of the handshake.
  Comm1.Databits = da8;
  Comm1.Parity = paNone;
  Comm1.Stopbits = sb10;
  Comm1.FlowControl = fcNone;

  BuildServiceMenu();
  FormCreate(this);
}

TFUpdate::~TFUpdate() {
  // The program ends here: the worker's port is closed and its thread joined, whatever it did.
  if (ArmSer) CloseLink();
}

void TFUpdate::FormCreate(void* /*Sender*/) {
  Btn_Update_ComListClick(this);
  Panel_Button->SetVisible(true);
  Panel_Auto->SetVisible(false);
  form_->SetClientSize(kClientWidth, kClientHeight);
  Memo1->Clear();
  PB1->SetPosition(0);
}

void TFUpdate::FormClose(void* /*Sender*/) {
  FClosing = true;
  T_Avvio_Auto->SetEnabled(false);
  // The run on the stack leaves its wait and closes the link; otherwise the destructor does.
  if (FInRun && ArmSer) ArmSer->AbortJob();
}

void TFUpdate::Btn_Update_ComListClick(void* /*Sender*/) {
  FillPortList(*CB_ComPort, ListComPorts());
}

void FillPortList(tk::TComboBox& box, const std::vector<std::string>& ports) {
  box.Clear();
  for (const std::string& port : ports) box.Add(port);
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
}  // namespace

void TFUpdate::UpdateControls() {
  // Off while a handshake or a run is under way or about to start on the link it opened.
  const bool free = !Busy() && !T_Avvio_Auto->Enabled();
  Button14->SetEnabled(free);
  CB_ComPort->SetEnabled(free);
  Btn_Update_ComList->SetEnabled(free);
}

bool TFUpdate::CheckApplication() { return ::CheckApplication(Comm1); }
void TFUpdate::SendGoToBoot() { ::SendGoToBoot(Comm1); }
bool TFUpdate::CheckBoot() { return ::CheckBoot(Comm1); }

void TFUpdate::Button14Click(void* /*Sender*/) {
  // Also not while a run is about to start on the link this button opened.
  if (Busy() || FClosing || T_Avvio_Auto->Enabled()) return;
  TBusyScope busy(FInHandshake, *this, &TFUpdate::UpdateControls);
  Memo1->Clear();
  tk::ProcessMessages();  // the emptied log is painted before the handshake blocks

  // A link left up by an earlier attempt holds the port the handshake needs.
  if (ArmSer) Button15Click(this);

  const std::string entry = CB_ComPort->Text();
  try {
    if (!BringIntoBoot(Comm1, entry)) {
      Memo1->Append("Error Hardware not in BOOT");
      return;
    }
    const bool open = StartLink(entry);
    if (Panel_Button->Visible()) Label1->SetText(open ? "Initialized" : "Error in init");

    OpenDialog1.InitialDir = tk::ApplicationDir();
    const bool chosen = OpenDialog1.Execute(form_.get());
    if (FClosing) {
      CloseLink();
      return;
    }
    if (chosen) {
      Memo1->Clear();
      FFirmwareFile = OpenDialog1.FileName;
      T_Avvio_Auto->SetEnabled(true);
    } else {
      plat::Sleep(kBeforeCloseOnCancelMs);
      Button15Click(this);
    }
  } catch (const ECommError& e) {
    Memo1->Append("Error when try to open the COM Port.");
    // The technician also needs to know what to do: busy, permission, no such port.
    Memo1->Append(e.what());
  } catch (...) {
    Memo1->Append("Error when try to open the COM Port.");
  }
}

void TFUpdate::Button15Click(void* /*Sender*/) {
  CloseLink();
  Label1->SetText("Closed");
}

void TFUpdate::Timer1Timer(void* /*Sender*/) {
  const Tarm_SER* worker = ArmSer;
  if (!worker) return;
  Label3->SetText(std::to_string(worker->FJob.load()) + "  " +
                  std::to_string(worker->FBlocks.load()) + "  " +
                  (worker->FError.load() ? "1" : "0"));
}

// ---- the automatic update ----

// How the update sequence logs, checks, follows and waits in the window.
class TRunHost : public UpdateHost {
 public:
  explicit TRunHost(TFUpdate& form) : form_(form) {}
  void Log(const std::string& line) override { form_.Memo1->Append(line); }
  bool CheckProtection() override {
    form_.Button12Click(&form_);
    return form_.FProtectOK;
  }
  void FollowJob() override { form_.T_Auto->SetEnabled(true); }
  void WaitForJob() override { form_.WaitForJob(); }
  void ResetProgress() override { form_.PB1->SetPosition(0); }
  bool Cancelled() override { return form_.FClosing; }

 private:
  TFUpdate& form_;
};

void TFUpdate::T_Avvio_AutoTimer(void* /*Sender*/) {
  T_Avvio_Auto->SetEnabled(false);
  RunUpdate();
}

void TFUpdate::RunUpdate() {
  // A run already on the stack (its waits handle window messages) finishes on its own.
  if (Busy() || FClosing) return;
  TBusyScope busy(FInRun, *this, &TFUpdate::UpdateControls);
  Tarm_SER* worker = ArmSer;
  if (!worker) return;

  TRunHost host(*this);
  const RunEnd end = RunUpdateSteps(*worker, FFirmwareFile, host);
  if (FClosing) {
    CloseLink();
    return;
  }
  switch (end) {
    case RunEnd::Verified:
      Button13Click(this);
      plat::Sleep(kRunBeforeCloseMs);
      Button15Click(this);
      break;
    case RunEnd::Failed:
      AskRetry();
      break;
    case RunEnd::ProtectionFailed:  // the link stays up; the log says what happened
    case RunEnd::Cancelled:
      break;
  }
}

void TFUpdate::AskRetry() {
  const tk::TAnswer answer =
      TMessageBox::Ask(form_.get(), tk::TIcon::Information, kRetryQuestion, tk::TButtons::YesNo);
  if (answer == tk::TAnswer::Yes && !FClosing) {
    Memo1->Clear();
    T_Avvio_Auto->SetEnabled(true);  // a new run on the same link, with a new protection check
    return;
  }
  plat::Sleep(kRunBeforeCloseMs);
  Button15Click(this);
}

void TFUpdate::WaitForJob() {
  do {
    tk::ProcessMessages();
    plat::Sleep(kJobPollMs);
  } while (T_Auto->Enabled() && !FClosing);
  if (FClosing) {
    T_Auto->SetEnabled(false);
    if (ArmSer) ArmSer->AbortJob();
  }
}

void TFUpdate::T_AutoTimer(void* /*Sender*/) {
  const Tarm_SER* worker = ArmSer;
  if (!worker) {
    T_Auto->SetEnabled(false);
    return;
  }
  PB1->SetPosition(std::min(JobPercent(*worker), tk::TProgressBar::Max()));
  tk::ProcessMessages();
  if (worker == ArmSer && worker->FJob.load() == jobIdle) T_Auto->SetEnabled(false);
}

void TFUpdate::Button12Click(void* /*Sender*/) {
  Tarm_SER* worker = ArmSer;
  FProtectOK = worker && ::CheckProtection(*worker);
}

void TFUpdate::Button13Click(void* /*Sender*/) {
  if (Tarm_SER* worker = ArmSer) worker->BeginRun();
}
