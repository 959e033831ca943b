// Progress window of the single-job commands: follows the running job and lets the user cancel it.
#pragma once

#include <QWidget>

class QCloseEvent;
class QProgressBar;
class QPushButton;
class QTimer;

constexpr int kProgressTimerIntervalMs = 100;  // progress refresh while a job runs

// What becomes of a window that is being closed; a secondary window is hidden by default.
enum TCloseAction { caNone, caHide };

class TFprogress : public QWidget {
  Q_OBJECT
 public:
  explicit TFprogress(QWidget* parent = nullptr);
  ~TFprogress() override;

  QProgressBar* ProgressBar1;
  QPushButton* BitBtn1;
  QTimer* Timer1;

  // Handlers. They follow the job of the worker in ArmSer; without one the job counts as ended.
  void Timer1Timer(QObject* Sender);   // bar to the job's percentage; closes once the job ended
  void BitBtn1Click(QObject* Sender);  // cancel: the worker goes idle, the next tick closes
  void FormClose(QObject* Sender, TCloseAction& Action);  // ends the job now, closes its file

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  bool shownOnce_ = false;
};

extern TFprogress* Fprogress;
