/*
 * Checks the progress window through the Qt widgets behind its toolkit wrappers, with no session
 * running. Each test builds its own TFprogress, so nothing carries over between them. They cover
 * the state at creation, then showing and Escape, then a timer tick called by hand.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontInfo>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include "QtPump.h"
#include "QtToolkit.h"
#include "progress.h"

TEST(ProgressWindow, HiddenAtCreationWithTheDefaultFrame) {
  TFprogress w;
  QWidget* window = tkqt::Widget(w.Form());
  EXPECT_FALSE(w.Visible());
  EXPECT_EQ(window->windowTitle(), "Progress");
  // Default frame: resizable, with minimise and maximise.
  EXPECT_FALSE(window->windowFlags() & Qt::CustomizeWindowHint);
  // Equal minimum and maximum sizes would make the window fixed.
  EXPECT_NE(window->minimumSize(), window->maximumSize());
  EXPECT_EQ(window->size(), QSize(339, 109));
  // QFontInfo gives the family really used, which may be a substitute for the one requested, hence
  // two accepted names.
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
  // Two pixels of slack, horizontal and vertical added together, absorb rounding of the centres.
  EXPECT_LE((window->frameGeometry().center() - centre).manhattanLength(), 2);

  QTest::keyClick(window, Qt::Key_Escape);
  EXPECT_TRUE(PumpUntil([&] { return clicks == 1; }, 2000));
}

// The jobs it follows come from the session (service_commands_test.cpp); without one a tick
// finds no job and closes the window.
TEST(ProgressWindow, WithoutASessionTheTickClosesTheWindow) {
  TFprogress w;
  w.Show();
  w.Timer1->SetEnabled(true);
  w.BitBtn1->Click();
  EXPECT_TRUE(w.Visible());
  // Calling the handler directly spares waiting for the interval; the click before it left the
  // window open, so the closing is the tick's doing.
  w.Timer1Timer(w.Timer1);
  EXPECT_FALSE(w.Visible());
  EXPECT_FALSE(w.Timer1->Enabled());
}
