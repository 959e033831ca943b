// Progress window of the single-job commands: follows the running job and lets the user cancel it.
#pragma once

#include <QWidget>

class QProgressBar;
class QPushButton;
class QTimer;

constexpr int kProgressTimerIntervalMs = 100;  // progress refresh while a job runs

class TFprogress : public QWidget {
  Q_OBJECT
 public:
  explicit TFprogress(QWidget* parent = nullptr);
  ~TFprogress() override;

  QProgressBar* ProgressBar1;
  QPushButton* BitBtn1;
  QTimer* Timer1;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  bool shownOnce_ = false;
};

extern TFprogress* Fprogress;
