// Main window: COM port choice, "Update Device", the log and the update progress. Written
// against the toolkit interface (toolkit/Toolkit.h); the toolkit linked in builds it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "FileDialog.h"
#include "MessageBox.h"
#include "Session.h"
#include "Toolkit.h"

// Fixed timer periods of the main window.
constexpr int kTimer1IntervalMs = 1000;       // link diagnostics into Label3
constexpr int kT_AutoIntervalMs = 100;        // follows the erase, which has no window of its own
constexpr int kT_Avvio_AutoIntervalMs = 300;  // delay before the automatic sequence starts

// The reason after a failed start when the port list is empty.
constexpr char kNoPortLine[] =
    "no serial port was found: plug the analyzer in and press \"Update COMport List\"";

// The main window's components, positions and timers.
extern const tk::TFormLayout kFUpdateLayout;

class TFprogress;
class TServiceCommands;

class TFUpdate : public tk::TFormClass {
  class TObserver;
  class TServiceSide;
  // The service commands and what they see of the window; made once the components are, and
  // gone after the session, which may still tell of a job's end.
  std::unique_ptr<TServiceSide> serviceSide_;
  std::unique_ptr<TServiceCommands> service_;
  // In this order, after the form that holds the components: the session tells the observer.
  std::unique_ptr<TObserver> observer_;
  std::unique_ptr<TSession> session_;

 public:
  TFUpdate();
  ~TFUpdate();

  // The one owner of the link: every job of the window goes through it.
  TSession& Session() const { return *session_; }

  // Shared with the update sequence and the service commands.
  std::string FFirmwareFile;  // full path of the firmware chosen for the automatic sequence
  bool FProtectOK = false;    // verdict of the last protection check
  TResult FLastProtection;    // and why it failed

  // Components.
  tk::TPanel* Panel_Button;
  tk::TLabel* Label5;
  tk::TLabel* Label2;
  tk::TComboBox* CB_ComPort;
  tk::TButton* Btn_Update_ComList;
  tk::TButton* Button14;
  tk::TLabel* Label1;
  tk::TProgressBar* PB1;
  tk::TMemo* Memo1;
  tk::TLabel* Label3;

  tk::TPanel* Panel_Auto;
  tk::TLabel* LInit;
  tk::TLabel* LFirm;
  tk::TLabel* LProj;
  tk::TProgressBar* GPB;
  tk::TLabel* Label7;

  tk::TTimer* Timer1;
  tk::TTimer* T_Auto;
  tk::TTimer* T_Avvio_Auto;
  TOpenDialog OpenDialog1;
  TSaveDialog SaveDialog1;

  // Handlers.
  void FormCreate(void* Sender);
  void FormClose(void* Sender);  // the window is closing: the program ends, the link after it
  void Btn_Update_ComListClick(void* Sender);
  void Button14Click(void* Sender);  // "Update Device"
  void Button15Click(void* Sender);  // closes the link
  void Timer1Timer(void* Sender);
  void T_Avvio_AutoTimer(void* Sender);
  void T_AutoTimer(void* Sender);

  // Bound to no control; the update sequence and the service commands call them.
  void Button12Click(void* Sender);  // protection check into FProtectOK
  void Button13Click(void* Sender);  // starts the firmware on the device

  // A handshake, an update or a single job runs, or a run is about to start.
  bool Busy() const;
  // While busy: one log line that says so, and true.
  bool RefusedWhileBusy();

  // The window that follows the service commands' reads and writes (nullptr: none, they run
  // unseen). Not owned: the program entry hands over the one it made, and takes it back before
  // it ends it.
  void SetProgressWindow(TFprogress* window);

  // ---- service commands (ServiceCommands.h) ----
  // Single jobs of the link worker, offered in the window's context menu ("ServiceMenu").
  void Button1Click(void* Sender);   // erase target 1
  void Button2Click(void* Sender);   // start the link without handshake
  void Button3Click(void* Sender);   // read target 1 region 0 into a file
  void Button4Click(void* Sender);   // header query of target 1
  void Button5Click(void* Sender);   // read target 0 region 0 into a file
  void Button6Click(void* Sender);   // write a file into target 0 region 0
  void Button7Click(void* Sender);   // write a file into target 1 region 0
  void Button8Click(void* Sender);   // read target 1 region 1 into a file
  void Button9Click(void* Sender);   // target 1 region 2: no such region, refused
  void Button10Click(void* Sender);  // write a file into target 1 region 1
  void Button11Click(void* Sender);  // target 1 region 2: no such region, refused
  void BitBtn1Click(void* Sender);   // stop the running job

  // ---- end of service commands ----

 private:
  void RunUpdate();
  bool AskRetry();  // the box after a failed run: true for another run on the same link
  // After a failed run's last line: why, and what to do, in one line.
  void SayWhyTheRunFailed(const TResult& result);
  // After "Update Device" or the link without handshake: why the link failed, in one line.
  void SayWhyTheLinkFailed(const TResult& result);
  // The port controls stay off from "Update Device" until the run it started has ended.
  void UpdateControls();
  std::string FirmwareDialogDir() const;
  // The file chosen in the dialog: true to run with it; one that is plainly not a raw image
  // only when the user says Yes to writing it anyway.
  bool FirmwareTaken(const std::string& file);

  bool FInHandshake = false;
  bool FInRun = false;
  bool FClosing = false;
  // The link's port did not open (or not yet), and the log said why: a run that fails for that
  // same reason adds no second line.
  bool FLinkFailureSaid = false;
  bool FFirmwareForced = false;  // FFirmwareFile is written though it is not a raw image
};

// Replaces the entries of box with ports, in order, each with its tip (tips[i], none where
// missing), and selects the first (none when empty).
void FillPortList(tk::TComboBox& box, const std::vector<std::string>& ports,
                  const std::vector<std::string>& tips = {});
// What the system tells of a port's device, as qxflash list shows it: the entry's tip.
std::string PortTip(const std::string& entry);

extern TFUpdate* FUpdate;
