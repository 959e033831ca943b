#include "Unit1.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QFile>
#include <QFont>
#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTimer>
#include <algorithm>

#include "Handshake.h"
#include "Placement.h"
#include "PortProbe.h"
#include "Sleep.h"
#include "UpdateSequence.h"
#include "arm_usb.h"

TFUpdate* FUpdate = nullptr;

namespace {
const QSize kClientSize(363, 421);
const QColor kFormColour(248, 247, 237);
const QColor kLogText(255, 0, 255);
const int kComItemHeight = 13;
constexpr int kBeforeCloseOnCancelMs = 200;  // after the firmware dialog was cancelled
constexpr int kJobPollMs = 10;               // one pass of the wait for a job
const char kRetryQuestion[] = "Do you want to try to program the board again?";

// The window is laid out for Verdana; Debian's metric-compatible stand-in takes its place
// wherever Verdana is not installed, whatever the user's fontconfig says.
QFont FormFont() {
  if (!QFont::substitutes("Verdana").contains("DejaVu Sans"))
    QFont::insertSubstitution("Verdana", "DejaVu Sans");
  return QFont("Verdana", 8);
}

class TFixedHeightItems : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    return {QStyledItemDelegate::sizeHint(option, index).width(), kComItemHeight};
  }
};

void Paint(QWidget* w, QPalette::ColorRole role, const QColor& colour) {
  QPalette p = w->palette();
  p.setColor(role, colour);
  w->setPalette(p);
}

template <class T>
T* Make(QWidget* parent, const char* name, int left, int top, int width, int height) {
  T* w = new T(parent);
  w->setObjectName(QString::fromLatin1(name));
  w->setGeometry(left, top, width, height);
  return w;
}

QLabel* MakeLabel(QWidget* parent, const char* name, const QString& text, int left, int top,
                  int width, int height) {
  QLabel* l = Make<QLabel>(parent, name, left, top, width, height);
  l->setText(text);
  return l;
}

QTimer* MakeTimer(QObject* owner, const char* name, int intervalMs) {
  QTimer* t = new QTimer(owner);
  t->setObjectName(QString::fromLatin1(name));
  t->setInterval(intervalMs);
  return t;
}
}  // namespace

TFUpdate::TFUpdate(QWidget* parent) : QWidget(parent) {
  setObjectName("FUpdate");
  setWindowTitle("QX40528 CAN Analyzer USB Firmware Update");
  // Fixed dialog frame: title and close button only, never resized.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                 Qt::MSWindowsFixedSizeDialogHint);
  setFont(FormFont());
  Paint(this, QPalette::Window, kFormColour);
  setAutoFillBackground(true);
  setFixedSize(kClientSize);

  BuildPanelButton();
  BuildPanelAuto();
  SetUpComponents();
  BuildServiceMenu();

  FormCreate(this);
}

TFUpdate::~TFUpdate() {
  // The program ends here: the worker's port is closed and its thread joined, whatever it did.
  if (ArmSer) CloseLink();
}

void TFUpdate::BuildPanelButton() {
  // Larger than the client area on purpose: it covers it whole.
  Panel_Button = Make<QWidget>(this, "Panel_Button", 0, 0, 489, 441);
  Paint(Panel_Button, QPalette::Window, kFormColour);
  Panel_Button->setAutoFillBackground(true);
  QWidget* p = Panel_Button;

  Label5 = MakeLabel(p, "Label5", "Select the COM Port:", 16, 8, 120, 13);
  Label2 = MakeLabel(p, "Label2", "Version: 1.005", 272, 8, 84, 13);

  CB_ComPort = Make<QComboBox>(p, "CB_ComPort", 16, 32, 161, 21);
  CB_ComPort->setEditable(false);
  CB_ComPort->setFrame(false);
  CB_ComPort->setItemDelegate(new TFixedHeightItems(CB_ComPort));

  Btn_Update_ComList = Make<QPushButton>(p, "Btn_Update_ComList", 16, 64, 161, 25);
  Btn_Update_ComList->setText("Update COMport List");
  Btn_Update_ComList->setIcon(style()->standardIcon(QStyle::SP_BrowserReload));
  connect(Btn_Update_ComList, &QPushButton::clicked, this,
          [this] { Btn_Update_ComListClick(Btn_Update_ComList); });

  Button14 = Make<QPushButton>(p, "Button14", 16, 104, 161, 25);
  Button14->setText("Update Device");
  connect(Button14, &QPushButton::clicked, this, [this] { Button14Click(Button14); });

  Label1 = Make<TAutoSizeLabel>(p, "Label1", 192, 117, 20, 13);
  Label1->setText("----");

  PB1 = Make<QProgressBar>(p, "PB1", 16, 144, 329, 17);
  PB1->setRange(0, 100);
  PB1->setValue(0);
  PB1->setTextVisible(false);

  Memo1 = Make<QPlainTextEdit>(p, "Memo1", 16, 176, 329, 225);
  Paint(Memo1, QPalette::Base, Qt::black);
  Paint(Memo1, QPalette::Text, kLogText);
  Memo1->setFrameStyle(QFrame::Box | QFrame::Plain);
  Memo1->setLineWidth(1);
  Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  Memo1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  Memo1->setReadOnly(false);

  Label3 = MakeLabel(p, "Label3", "----", 16, 392, 20, 13);
  Label3->hide();

  setTabOrder(CB_ComPort, Button14);
  setTabOrder(Button14, Btn_Update_ComList);
  setTabOrder(Btn_Update_ComList, Memo1);
}

void TFUpdate::BuildPanelAuto() {
  Panel_Auto = Make<QWidget>(this, "Panel_Auto", 16, 8, 401, 161);
  QWidget* p = Panel_Auto;
  QFont bold = FormFont();
  bold.setBold(true);

  Label4 = MakeLabel(p, "Label4", "INIT :", 8, 8, 80, 13);
  LInit = MakeLabel(p, "LInit", "Waiting...", 96, 8, 200, 13);
  Label6 = MakeLabel(p, "Label6", "FIRMWARE :", 8, 32, 80, 13);
  LFirm = MakeLabel(p, "LFirm", "Waiting...", 96, 32, 200, 13);
  Label8 = MakeLabel(p, "Label8", "PROJECT :", 8, 56, 80, 13);
  LProj = MakeLabel(p, "LProj", "Waiting...", 96, 56, 200, 13);
  for (QLabel* l : {LInit, LFirm, LProj}) l->setFont(bold);

  GPB = Make<QProgressBar>(p, "GPB", 8, 88, 385, 17);
  GPB->setRange(0, 100);
  GPB->setValue(0);
  GPB->setTextVisible(false);

  Label7 = MakeLabel(p, "Label7", "----", 8, 120, 20, 13);
  Label7->hide();
  Label9 = MakeLabel(p, "Label9", "Ver. 1.002", 320, 140, 73, 13);
}

void TFUpdate::SetUpComponents() {
  Timer1 = MakeTimer(this, "Timer1", kTimer1IntervalMs);
  T_Auto = MakeTimer(this, "T_Auto", kT_AutoIntervalMs);
  T_Avvio_Auto = MakeTimer(this, "T_Avvio_Auto", kT_Avvio_AutoIntervalMs);
  T_Avvio_Auto->setSingleShot(true);
  connect(Timer1, &QTimer::timeout, this, [this] { Timer1Timer(Timer1); });
  connect(T_Auto, &QTimer::timeout, this, [this] { T_AutoTimer(T_Auto); });
  connect(T_Avvio_Auto, &QTimer::timeout, this, [this] { T_Avvio_AutoTimer(T_Avvio_Auto); });
  Timer1->start();

  OpenDialog1.Filter = "Firmware for QX40528 (*.sim)|*.sim";
  SaveDialog1.DefaultExt = ".bin";

  // Device name and baud rate are set before each open of the handshake.
  Comm1.Databits = da8;
  Comm1.Parity = paNone;
  Comm1.Stopbits = sb10;
  Comm1.FlowControl = fcNone;
}

void TFUpdate::FormCreate(QObject* /*Sender*/) {
  Btn_Update_ComListClick(this);
  Panel_Button->show();
  Panel_Auto->hide();
  setFixedSize(kClientSize);
  Memo1->clear();
  PB1->setValue(0);
}

void TFUpdate::Btn_Update_ComListClick(QObject* /*Sender*/) {
  FillPortList(CB_ComPort, ListComPorts());
}

void FillPortList(QComboBox* box, const std::vector<std::string>& ports) {
  box->clear();
  for (const std::string& port : ports) box->addItem(QString::fromStdString(port));
  box->setCurrentIndex(0);
}

void TFUpdate::showEvent(QShowEvent* event) {
  if (!shownOnce_ && !event->spontaneous()) {
    shownOnce_ = true;
    CentreOnScreen(*this);
  }
  QWidget::showEvent(event);
}

void TFUpdate::closeEvent(QCloseEvent* event) {
  FClosing = true;
  T_Avvio_Auto->stop();
  // The run on the stack leaves its wait and closes the link; otherwise the destructor does.
  if (FInRun && ArmSer) ArmSer->AbortJob();
  QWidget::closeEvent(event);
}

// ---- handshake and link ----

namespace {
std::string PortEntry(const QComboBox* box) { return box->currentText().toStdString(); }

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
  const bool free = !Busy() && !T_Avvio_Auto->isActive();
  Button14->setEnabled(free);
  CB_ComPort->setEnabled(free);
  Btn_Update_ComList->setEnabled(free);
}

bool TFUpdate::CheckApplication() { return ::CheckApplication(Comm1); }
void TFUpdate::SendGoToBoot() { ::SendGoToBoot(Comm1); }
bool TFUpdate::CheckBoot() { return ::CheckBoot(Comm1); }

void TFUpdate::Button14Click(QObject* /*Sender*/) {
  // Also not while a run is about to start on the link this button opened.
  if (Busy() || FClosing || T_Avvio_Auto->isActive()) return;
  TBusyScope busy(FInHandshake, *this, &TFUpdate::UpdateControls);
  Memo1->clear();
  QApplication::processEvents();  // the emptied log is painted before the handshake blocks

  // A link left up by an earlier attempt holds the port the handshake needs.
  if (ArmSer) Button15Click(this);

  const std::string entry = PortEntry(CB_ComPort);
  try {
    if (!BringIntoBoot(Comm1, entry)) {
      Memo1->appendPlainText("Error Hardware not in BOOT");
      return;
    }
    const bool open = StartLink(entry);
    if (!Panel_Button->isHidden()) Label1->setText(open ? "Initialized" : "Error in init");

    OpenDialog1.InitialDir = QApplication::applicationDirPath();
    const bool chosen = OpenDialog1.Execute(this);
    if (FClosing) {
      CloseLink();
      return;
    }
    if (chosen) {
      Memo1->clear();
      FFirmwareFile = OpenDialog1.FileName;
      T_Avvio_Auto->start();
    } else {
      plat::Sleep(kBeforeCloseOnCancelMs);
      Button15Click(this);
    }
  } catch (const ECommError& e) {
    Memo1->appendPlainText("Error when try to open the COM Port.");
    // The technician also needs to know what to do: busy, permission, no such port.
    Memo1->appendPlainText(QString::fromStdString(e.what()));
  } catch (...) {
    Memo1->appendPlainText("Error when try to open the COM Port.");
  }
}

void TFUpdate::Button15Click(QObject* /*Sender*/) {
  CloseLink();
  Label1->setText("Closed");
}

void TFUpdate::Timer1Timer(QObject* /*Sender*/) {
  const Tarm_SER* worker = ArmSer;
  if (!worker) return;
  Label3->setText(QString("%1  %2  %3")
                      .arg(worker->FJob.load())
                      .arg(worker->FBlocks.load())
                      .arg(worker->FError.load() ? 1 : 0));
}

// ---- the automatic update ----

// How the update sequence logs, checks, follows and waits in the window.
class TRunHost : public UpdateHost {
 public:
  explicit TRunHost(TFUpdate& form) : form_(form) {}
  void Log(const std::string& line) override {
    form_.Memo1->appendPlainText(QString::fromStdString(line));
  }
  bool CheckProtection() override {
    form_.Button12Click(&form_);
    return form_.FProtectOK;
  }
  void FollowJob() override { form_.T_Auto->start(); }
  void WaitForJob() override { form_.WaitForJob(); }
  void ResetProgress() override { form_.PB1->setValue(0); }
  bool Cancelled() override { return form_.FClosing; }

 private:
  TFUpdate& form_;
};

void TFUpdate::T_Avvio_AutoTimer(QObject* /*Sender*/) {
  T_Avvio_Auto->stop();
  RunUpdate();
}

void TFUpdate::RunUpdate() {
  // A run already on the stack (its waits handle window messages) finishes on its own.
  if (Busy() || FClosing) return;
  TBusyScope busy(FInRun, *this, &TFUpdate::UpdateControls);
  Tarm_SER* worker = ArmSer;
  if (!worker) return;

  TRunHost host(*this);
  const RunEnd end = RunUpdateSteps(*worker, QFile::encodeName(FFirmwareFile).toStdString(), host);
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
  const auto answer = TMessageBox::Ask(this, QMessageBox::Information, kRetryQuestion,
                                       QMessageBox::Yes | QMessageBox::No);
  if (answer == QMessageBox::Yes && !FClosing) {
    Memo1->clear();
    T_Avvio_Auto->start();  // a new run on the same link, with a new protection check
    return;
  }
  plat::Sleep(kRunBeforeCloseMs);
  Button15Click(this);
}

void TFUpdate::WaitForJob() {
  do {
    QApplication::processEvents();
    plat::Sleep(kJobPollMs);
  } while (T_Auto->isActive() && !FClosing);
  if (FClosing) {
    T_Auto->stop();
    if (ArmSer) ArmSer->AbortJob();
  }
}

void TFUpdate::T_AutoTimer(QObject* /*Sender*/) {
  const Tarm_SER* worker = ArmSer;
  if (!worker) {
    T_Auto->stop();
    return;
  }
  PB1->setValue(std::min(JobPercent(*worker), PB1->maximum()));
  QApplication::processEvents();
  if (worker == ArmSer && worker->FJob.load() == jobIdle) T_Auto->stop();
}

void TFUpdate::Button12Click(QObject* /*Sender*/) {
  Tarm_SER* worker = ArmSer;
  FProtectOK = worker && ::CheckProtection(*worker);
}

void TFUpdate::Button13Click(QObject* /*Sender*/) {
  if (Tarm_SER* worker = ArmSer) worker->BeginRun();
}
