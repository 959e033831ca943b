#include "progress.h"

#include <QCloseEvent>
#include <QFont>
#include <QGuiApplication>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QStyle>
#include <QTimer>
#include <algorithm>

#include "Placement.h"
#include "UpdateSequence.h"
#include "arm_usb.h"

TFprogress* Fprogress = nullptr;

namespace {
// The outer size is meant to be 347 x 136. The frame belongs to the window manager and is
// only known after the window is mapped, so the client area is fixed instead: 339 x 109 is
// what a 4-pixel sizing border and a 19-pixel caption leave of 347 x 136.
const QSize kClientSize(339, 109);

QFont FormFont() {
  if (!QFont::substitutes("MS Sans Serif").contains("DejaVu Sans"))
    QFont::insertSubstitution("MS Sans Serif", "DejaVu Sans");
  return QFont("MS Sans Serif", 8);
}
}  // namespace

TFprogress::TFprogress(QWidget* parent) : QWidget(parent, Qt::Window) {
  setObjectName("Fprogress");
  setWindowTitle("Progress");
  setFont(FormFont());
  setBackgroundRole(QPalette::Button);
  setAutoFillBackground(true);
  resize(kClientSize);
  // A secondary window: closing the main window ends the program even while this one shows.
  setAttribute(Qt::WA_QuitOnClose, false);

  ProgressBar1 = new QProgressBar(this);
  ProgressBar1->setObjectName("ProgressBar1");
  ProgressBar1->setGeometry(32, 24, 265, 25);
  ProgressBar1->setRange(0, 100);
  ProgressBar1->setValue(0);
  ProgressBar1->setTextVisible(false);

  BitBtn1 = new QPushButton(this);
  BitBtn1->setObjectName("BitBtn1");
  BitBtn1->setGeometry(128, 72, 75, 25);
  BitBtn1->setText("Cancel");
  BitBtn1->setIcon(style()->standardIcon(QStyle::SP_DialogCancelButton));
  BitBtn1->setShortcut(QKeySequence(Qt::Key_Escape));

  Timer1 = new QTimer(this);
  Timer1->setObjectName("Timer1");
  Timer1->setInterval(kProgressTimerIntervalMs);

  connect(Timer1, &QTimer::timeout, this, [this] { Timer1Timer(Timer1); });
  connect(BitBtn1, &QPushButton::clicked, this, [this] { BitBtn1Click(BitBtn1); });
}

TFprogress::~TFprogress() = default;

void TFprogress::Timer1Timer(QObject* /*Sender*/) {
  Tarm_SER* worker = ArmSer;
  // The bar goes first: the tick that finds the job ended still shows where it got to.
  if (worker) ProgressBar1->setValue(std::min(JobPercent(*worker), ProgressBar1->maximum()));
  if (!worker || worker->FJob.load() == jobIdle) {
    Timer1->stop();
    close();
  }
}

void TFprogress::BitBtn1Click(QObject* /*Sender*/) {
  // The job's file is closed by the AbortJob of the close that the next tick makes.
  if (Tarm_SER* worker = ArmSer) worker->SetJob(jobIdle);
}

void TFprogress::FormClose(QObject* /*Sender*/, TCloseAction& /*Action*/) {
  // Also on a close by the frame's button while the job runs: the job ends here, and the
  // timer, still running, closes the hidden window once more on its next tick.
  if (Tarm_SER* worker = ArmSer) worker->AbortJob();
}

void TFprogress::closeEvent(QCloseEvent* event) {
  TCloseAction action = caHide;
  FormClose(this, action);
  if (action == caNone)
    event->ignore();
  else
    event->accept();
}

void TFprogress::showEvent(QShowEvent* event) {
  if (!shownOnce_ && !event->spontaneous()) {
    shownOnce_ = true;
    CentreOnScreen(*this);
  }
  QWidget::showEvent(event);
}
