#include <gtest/gtest.h>

#include <QApplication>
#include <QFontInfo>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include "progress.h"

TEST(ProgressWindow, HiddenAtCreationWithItsComponents) {
  TFprogress w;
  EXPECT_FALSE(w.isVisible());
  EXPECT_EQ(w.windowTitle(), "Progress");
  // Default frame: resizable, with minimise and maximise.
  EXPECT_FALSE(w.windowFlags() & Qt::CustomizeWindowHint);
  EXPECT_NE(w.minimumSize(), w.maximumSize());
  EXPECT_EQ(w.size(), QSize(339, 109));
  EXPECT_EQ(w.font().family(), "MS Sans Serif");
  EXPECT_EQ(w.font().pointSize(), 8);
  const QString used = QFontInfo(w.font()).family();
  EXPECT_TRUE(used == "MS Sans Serif" || used == "DejaVu Sans") << used.toStdString();

  EXPECT_EQ(w.ProgressBar1->geometry(), QRect(32, 24, 265, 25));
  EXPECT_EQ(w.ProgressBar1->minimum(), 0);
  EXPECT_EQ(w.ProgressBar1->maximum(), 100);
  EXPECT_EQ(w.ProgressBar1->value(), 0);
  EXPECT_EQ(w.BitBtn1->geometry(), QRect(128, 72, 75, 25));
  EXPECT_EQ(w.BitBtn1->text(), "Cancel");
  EXPECT_FALSE(w.BitBtn1->icon().isNull());
  EXPECT_TRUE(w.BitBtn1->isEnabled());
  EXPECT_FALSE(w.Timer1->isActive());
  EXPECT_EQ(w.Timer1->interval(), 100);
}

TEST(ProgressWindow, CentredOnFirstShowAndEscPressesCancel) {
  TFprogress w;
  QSignalSpy clicks(w.BitBtn1, &QPushButton::clicked);
  w.show();
  w.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
  const QPoint centre = w.screen()->availableGeometry().center();
  EXPECT_LE((w.frameGeometry().center() - centre).manhattanLength(), 2);

  QTest::keyClick(&w, Qt::Key_Escape);
  EXPECT_TRUE(clicks.count() == 1 || clicks.wait(2000));
  EXPECT_EQ(clicks.count(), 1);
}
