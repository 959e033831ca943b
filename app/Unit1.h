// Main window: COM port choice, "Update Device", the log and the update progress.
#pragma once

#include <QLabel>
#include <QString>
#include <QWidget>
#include <string>
#include <vector>

#include "CommInt.h"
#include "FileDialog.h"
#include "MessageBox.h"

class QComboBox;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTimer;

// Fixed timer periods of the main window.
constexpr int kTimer1IntervalMs = 1000;       // link diagnostics into Label3
constexpr int kT_AutoIntervalMs = 100;        // job percentage into PB1
constexpr int kT_Avvio_AutoIntervalMs = 300;  // delay before the automatic sequence starts

// A label that keeps its size fitted to its text (set the text through this type).
class TAutoSizeLabel : public QLabel {
  Q_OBJECT
 public:
  using QLabel::QLabel;
  void setText(const QString& text) {
    QLabel::setText(text);
    adjustSize();
  }
};

class TFUpdate : public QWidget {
  Q_OBJECT
 public:
  explicit TFUpdate(QWidget* parent = nullptr);
  ~TFUpdate() override;

  // Shared with the update sequence and the service commands.
  QString FFirmwareFile;    // full path of the firmware chosen for the automatic sequence
  bool FProtectOK = false;  // verdict of the last protection check

  // Components.
  QWidget* Panel_Button;
  QLabel* Label5;
  QLabel* Label2;
  QComboBox* CB_ComPort;
  QPushButton* Btn_Update_ComList;
  QPushButton* Button14;
  TAutoSizeLabel* Label1;
  QProgressBar* PB1;
  QPlainTextEdit* Memo1;
  QLabel* Label3;

  QWidget* Panel_Auto;
  QLabel* Label4;  // "INIT :"
  QLabel* LInit;
  QLabel* Label6;  // "FIRMWARE :"
  QLabel* LFirm;
  QLabel* Label8;  // "PROJECT :"
  QLabel* LProj;
  QProgressBar* GPB;
  QLabel* Label7;
  QLabel* Label9;  // "Ver. 1.002"

  QTimer* Timer1;
  QTimer* T_Auto;
  QTimer* T_Avvio_Auto;
  TOpenDialog OpenDialog1;
  TSaveDialog SaveDialog1;
  TComm Comm1;

  // Handlers.
  void FormCreate(QObject* Sender);
  void Btn_Update_ComListClick(QObject* Sender);
  void Button14Click(QObject* Sender);  // "Update Device"
  void Button15Click(QObject* Sender);  // closes the link
  void Timer1Timer(QObject* Sender);
  void T_Avvio_AutoTimer(QObject* Sender);
  void T_AutoTimer(QObject* Sender);

  // The device handshake over Comm1 (open).
  bool CheckApplication();
  void SendGoToBoot();
  bool CheckBoot();

  // Bound to no control; the update sequence and the service commands call them.
  void Button12Click(QObject* Sender);  // protection check into FProtectOK
  void Button13Click(QObject* Sender);  // starts the firmware on the device

  // A handshake or an update run is on the stack.
  bool Busy() const { return FInHandshake || FInRun; }

  // ---- service commands (ServiceCommands.cpp) ----
  // Single jobs of the link worker, offered in the window's context menu ("ServiceMenu").
  void Button1Click(QObject* Sender);   // erase target 1
  void Button2Click(QObject* Sender);   // start the link without handshake
  void Button3Click(QObject* Sender);   // read target 1 region 0 into a file
  void Button4Click(QObject* Sender);   // header query of target 1
  void Button5Click(QObject* Sender);   // read target 0 region 0 into a file
  void Button6Click(QObject* Sender);   // write a file into target 0 region 0
  void Button7Click(QObject* Sender);   // write a file into target 1 region 0
  void Button8Click(QObject* Sender);   // read target 1 region 1 into a file
  void Button9Click(QObject* Sender);   // target 1 region 2: no such region, refused
  void Button10Click(QObject* Sender);  // write a file into target 1 region 1
  void Button11Click(QObject* Sender);  // target 1 region 2: no such region, refused
  void BitBtn1Click(QObject* Sender);   // stop the running job
  void BuildServiceMenu();
  // ---- end of service commands ----

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  friend class TRunHost;

  void BuildPanelButton();
  void BuildPanelAuto();
  void SetUpComponents();
  void RunUpdate();
  // Waits for the job that T_Auto follows, with the window live; ends early when it closes.
  void WaitForJob();
  void AskRetry();
  // The port controls stay off from "Update Device" until the run it started has ended.
  void UpdateControls();

  bool shownOnce_ = false;
  bool FInHandshake = false;
  bool FInRun = false;
  bool FClosing = false;
};

// Replaces the entries of box with ports, in order, and selects the first (none when empty).
void FillPortList(QComboBox* box, const std::vector<std::string>& ports);

extern TFUpdate* FUpdate;
