#include <gtest/gtest.h>

#include <QApplication>
#include <QFontInfo>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <cstdio>

#include "QtPump.h"
#include "QtToolkit.h"
#include "arm_usb.h"
#include "progress.h"

TEST(ProgressWindow, HiddenAtCreationWithTheDefaultFrame) {
  TFprogress w;
  QWidget* window = tkqt::Widget(w.Form());
  EXPECT_FALSE(w.Visible());
  EXPECT_EQ(window->windowTitle(), "Progress");
  // Default frame: resizable, with minimise and maximise.
  EXPECT_FALSE(window->windowFlags() & Qt::CustomizeWindowHint);
  EXPECT_NE(window->minimumSize(), window->maximumSize());
  EXPECT_EQ(window->size(), QSize(339, 109));
  const QString used = QFontInfo(window->font()).family();
  EXPECT_TRUE(used == "MS Sans Serif" || used == "DejaVu Sans") << used.toStdString();
  EXPECT_EQ(tkqt::Widget(*w.ProgressBar1)->geometry(), QRect(32, 24, 265, 25));
  EXPECT_EQ(tkqt::Widget(*w.BitBtn1)->geometry(), QRect(128, 72, 75, 25));
  EXPECT_FALSE(qobject_cast<QPushButton*>(tkqt::Widget(*w.BitBtn1))->icon().isNull());
  EXPECT_EQ(w.ProgressBar1->Position(), 0);
  EXPECT_FALSE(w.Timer1->Enabled());
}

TEST(ProgressWindow, CentredOnFirstShowAndEscPressesCancel) {
  TFprogress w;
  QWidget* window = tkqt::Widget(w.Form());
  int clicks = 0;
  w.BitBtn1->OnClick = [&] { ++clicks; };
  w.Show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  const QPoint centre = window->screen()->availableGeometry().center();
  EXPECT_LE((window->frameGeometry().center() - centre).manhattanLength(), 2);

  QTest::keyClick(window, Qt::Key_Escape);
  EXPECT_TRUE(PumpUntil([&] { return clicks == 1; }, 2000));
}

namespace {
// A worker that never runs: the test plays its side by setting its fields.
struct Refresh : ::testing::Test {
  Tarm_SER worker;
  TFprogress w;
  void SetUp() override {
    ArmSer = &worker;
    w.Show();
    w.Timer1->SetEnabled(true);
  }
  void TearDown() override { ArmSer = nullptr; }
  void Job(uint32_t start, uint32_t cur, uint32_t end, int32_t job) {
    worker.FStartAddr = start;
    worker.FCurAddr = cur;
    worker.FEndAddr = end;
    worker.FJob = job;
  }
};
}  // namespace

TEST_F(Refresh, BarShowsTheJobsPercentageFullAbove100) {
  struct Case {
    uint32_t start, cur, end;
    int bar;
  };
  const Case cases[] = {
      {0x8000, 0x8000, 0x23FFF, 0},     // no block done yet
      {0x8000, 0x8080, 0x8000, 0},      // start and end coincide
      {0x8000, 0x8080, 0x80FF, 50},     // 128 of 255
      {0, 1, 3, 33},                    // truncated, not rounded
      {0x8000, 0x23F80, 0x23FFF, 99},   // last block under way
      {0x8000, 0x24000, 0x23FFF, 100},  // ran one past the end
      {0, 0x400, 0x7F, 100},            // far above 100
      {0x100, 0x80, 0x1FF, 100},        // current below start: huge unsigned difference
  };
  for (const Case& c : cases) {
    Job(c.start, c.cur, c.end, jobRead);
    w.Timer1Timer(w.Timer1);
    EXPECT_EQ(w.ProgressBar1->Position(), c.bar)
        << std::hex << c.start << " " << c.cur << " " << c.end;
    EXPECT_TRUE(w.Visible());
    EXPECT_TRUE(w.Timer1->Enabled());
  }
}

// The tick that finds the worker idle still sets the bar, then stops itself and closes, which
// ends the job and closes its file.
TEST_F(Refresh, IdleTickSetsTheBarThenClosesTheWindow) {
  Job(0, 0x40, 0x7F, jobWrite);
  w.Timer1Timer(w.Timer1);
  ASSERT_EQ(w.ProgressBar1->Position(), 50);
  worker.FFile = std::tmpfile();
  Job(0, 0x80, 0x7F, jobIdle);
  w.Timer1Timer(w.Timer1);
  EXPECT_EQ(w.ProgressBar1->Position(), 100);
  EXPECT_FALSE(w.Visible());
  EXPECT_FALSE(w.Timer1->Enabled());
  EXPECT_EQ(worker.FFile.load(), nullptr);
  // Closing the hidden window once more has nothing left to close.
  w.Close();
  EXPECT_EQ(worker.FFile.load(), nullptr);
}

TEST_F(Refresh, CancelOnlyMakesTheWorkerIdleTheNextTickCloses) {
  Job(0, 0x40, 0x7F, jobRead);
  std::FILE* f = std::tmpfile();
  worker.FFile = f;
  w.BitBtn1->Click();
  EXPECT_EQ(worker.FJob.load(), jobIdle);
  EXPECT_EQ(worker.FFile.load(), f);  // closed by the close, not by Cancel
  EXPECT_TRUE(w.Visible());
  w.Timer1Timer(w.Timer1);
  EXPECT_FALSE(w.Visible());
  EXPECT_EQ(worker.FFile.load(), nullptr);
}

TEST_F(Refresh, WithoutAWorkerTheWindowCloses) {
  ArmSer = nullptr;
  w.Timer1Timer(w.Timer1);
  w.BitBtn1->Click();
  EXPECT_FALSE(w.Visible());
  EXPECT_FALSE(w.Timer1->Enabled());
}
