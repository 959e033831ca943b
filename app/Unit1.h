// Main window: COM port choice, "Update Device", the log and the update progress. Written
// against the toolkit interface (toolkit/Toolkit.h); the toolkit linked in builds it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "CommInt.h"
#include "FileDialog.h"
#include "MessageBox.h"
#include "Toolkit.h"

// Fixed timer periods of the main window.
constexpr int kTimer1IntervalMs = 1000;       // link diagnostics into Label3
constexpr int kT_AutoIntervalMs = 100;        // job percentage into PB1
constexpr int kT_Avvio_AutoIntervalMs = 300;  // delay before the automatic sequence starts

// The main window's components, positions and timers.
extern const tk::TFormSpec kFUpdateLayout;

class TFUpdate {
  std::unique_ptr<tk::TForm> form_;  // first: the components below live in it

 public:
  TFUpdate();
  ~TFUpdate();
  TFUpdate(const TFUpdate&) = delete;
  TFUpdate& operator=(const TFUpdate&) = delete;

  tk::TForm& Form() const { return *form_; }
  void Show() { form_->Show(); }
  void Close() { form_->Close(); }

  // Shared with the update sequence and the service commands.
  std::string FFirmwareFile;  // full path of the firmware chosen for the automatic sequence
  bool FProtectOK = false;    // verdict of the last protection check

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
  TComm Comm1;

  // Handlers.
  void FormCreate(void* Sender);
  void FormClose(void* Sender);  // the window is closing: the program ends
  void Btn_Update_ComListClick(void* Sender);
  void Button14Click(void* Sender);  // "Update Device"
  void Button15Click(void* Sender);  // closes the link
  void Timer1Timer(void* Sender);
  void T_Avvio_AutoTimer(void* Sender);
  void T_AutoTimer(void* Sender);

  // The device handshake over Comm1 (open).
  bool CheckApplication();
  void SendGoToBoot();
  bool CheckBoot();

  // Bound to no control; the update sequence and the service commands call them.
  void Button12Click(void* Sender);  // protection check into FProtectOK
  void Button13Click(void* Sender);  // starts the firmware on the device

  // A handshake or an update run is on the stack.
  bool Busy() const { return FInHandshake || FInRun; }

  // ---- service commands (ServiceCommands.cpp) ----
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
  void BuildServiceMenu();
  // ---- end of service commands ----

 private:
  friend class TRunHost;

  void RunUpdate();
  // Waits for the job that T_Auto follows, with the window live; ends early when it closes.
  void WaitForJob();
  void AskRetry();
  // The port controls stay off from "Update Device" until the run it started has ended.
  void UpdateControls();

  bool FInHandshake = false;
  bool FInRun = false;
  bool FClosing = false;
};

// Replaces the entries of box with ports, in order, and selects the first (none when empty).
void FillPortList(tk::TComboBox& box, const std::vector<std::string>& ports);

extern TFUpdate* FUpdate;
