#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QFontInfo>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <filesystem>
#include <memory>

#include "PortProbe.h"
#include "PtyPair.h"
#include "Unit1.h"
#include "progress.h"

namespace fs = std::filesystem;

namespace {
constexpr int kLoopGuardMs = 10000;  // a message loop that should end at once

// Extra ports for the probe: links in a temporary folder to pseudo-terminals the test holds.
struct ExtraPorts {
  fs::path dir;
  std::vector<std::unique_ptr<PtyPair>> ptys;
  ExtraPorts() {
    char tmpl[] = "/tmp/qxportsXXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("cannot make a temporary folder");
    dir = tmpl;
  }
  ~ExtraPorts() {
    ::unsetenv("QXUPDATE_EXTRA_PORTS");
    fs::remove_all(dir);
  }
  std::string Add(const std::string& name) {
    ptys.push_back(std::make_unique<PtyPair>());
    fs::create_symlink(ptys.back()->SlavePath(), dir / name);
    return (dir / name).string();
  }
  // Lists exactly these, after whatever the machine itself has.
  static void Use(const std::vector<std::string>& paths) {
    std::string value;
    for (const std::string& p : paths) value += (value.empty() ? "" : ":") + p;
    ::setenv("QXUPDATE_EXTRA_PORTS", value.c_str(), 1);
  }
};

QStringList Entries(const QComboBox* box) {
  QStringList items;
  for (int i = 0; i < box->count(); ++i) items << box->itemText(i);
  return items;
}

QStringList Expected(const std::vector<std::string>& ports) {
  QStringList items;
  for (const std::string& p : ports) items << QString::fromStdString(p);
  return items;
}

// The widgets that Tab visits, in order, starting at first.
std::vector<QWidget*> TabCycle(QWidget* first) {
  std::vector<QWidget*> order;
  QWidget* w = first;
  do {
    if ((w->focusPolicy() & Qt::TabFocus) && w->isVisibleTo(first->window()) && w->isEnabled() &&
        w->window() == first->window() && !w->focusProxy())
      order.push_back(w);
    w = w->nextInFocusChain();
  } while (w != first);
  return order;
}

struct MainWindow : ::testing::Test {
  ExtraPorts extra;
  std::string first, second;
  std::unique_ptr<TFUpdate> form;
  void SetUp() override {
    first = extra.Add("analyzerA");
    second = extra.Add("analyzerB");
    ExtraPorts::Use({first, second});
    form = std::make_unique<TFUpdate>();
  }
};
}  // namespace

TEST_F(MainWindow, FixedDialogFrameWithItsClientAreaCentredOnFirstShow) {
  EXPECT_EQ(form->windowTitle(), "QX40528 CAN Analyzer USB Firmware Update");
  const Qt::WindowFlags f = form->windowFlags();
  EXPECT_TRUE(f & Qt::WindowCloseButtonHint);
  EXPECT_FALSE(f & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(f & Qt::WindowMaximizeButtonHint);
  EXPECT_EQ(form->minimumSize(), QSize(363, 421));
  EXPECT_EQ(form->maximumSize(), QSize(363, 421));

  form->show();
  QApplication::processEvents();
  EXPECT_EQ(form->size(), QSize(363, 421));
  const QPoint centre = form->screen()->availableGeometry().center();
  EXPECT_LE((form->frameGeometry().center() - centre).manhattanLength(), 2);
  // Every control the user sees lies inside the client area.
  for (QWidget* w : form->Panel_Button->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
    if (w->isVisible()) {
      EXPECT_TRUE(form->rect().contains(w->geometry()))
          << w->objectName().toStdString() << " leaves the client area";
    }
}

TEST_F(MainWindow, ColoursAndFont) {
  const QColor face(248, 247, 237);
  EXPECT_EQ(form->palette().color(QPalette::Window), face);
  EXPECT_EQ(form->Panel_Button->palette().color(QPalette::Window), face);
  EXPECT_TRUE(form->Panel_Button->autoFillBackground());
  EXPECT_EQ(form->Memo1->palette().color(QPalette::Base), QColor(Qt::black));
  EXPECT_EQ(form->Memo1->palette().color(QPalette::Text), QColor(255, 0, 255));

  for (QWidget* w : {static_cast<QWidget*>(form.get()), static_cast<QWidget*>(form->Memo1),
                     static_cast<QWidget*>(form->CB_ComPort)}) {
    EXPECT_EQ(w->font().family(), "Verdana");
    EXPECT_EQ(w->font().pointSize(), 8);
    // Without Verdana the Debian stand-in is used, not whatever fontconfig prefers.
    const QString used = QFontInfo(w->font()).family();
    EXPECT_TRUE(used == "Verdana" || used == "DejaVu Sans") << used.toStdString();
  }
  EXPECT_TRUE(form->LInit->font().bold());
}

TEST_F(MainWindow, TabOrderIsPortListUpdateRefreshLog) {
  const std::vector<QWidget*> expected = {form->CB_ComPort, form->Button14,
                                          form->Btn_Update_ComList, form->Memo1};
  EXPECT_EQ(TabCycle(form->CB_ComPort), expected);
}

TEST_F(MainWindow, StartsWithCleanLogAndBarAndTheServicePartsHidden) {
  EXPECT_TRUE(form->Panel_Button->isVisibleTo(form.get()));
  EXPECT_FALSE(form->Panel_Auto->isVisibleTo(form.get()));
  EXPECT_FALSE(form->Label3->isVisibleTo(form.get()));
  EXPECT_EQ(form->Label3->text(), "----");
  EXPECT_EQ(form->Label1->text(), "----");
  EXPECT_TRUE(form->Memo1->toPlainText().isEmpty());
  EXPECT_FALSE(form->Memo1->isReadOnly());
  EXPECT_EQ(form->PB1->value(), 0);
  EXPECT_EQ(form->PB1->minimum(), 0);
  EXPECT_EQ(form->PB1->maximum(), 100);
  EXPECT_FALSE(form->CB_ComPort->isEditable());

  EXPECT_TRUE(form->Timer1->isActive());
  EXPECT_EQ(form->Timer1->interval(), 1000);
  EXPECT_FALSE(form->T_Auto->isActive());
  EXPECT_EQ(form->T_Auto->interval(), 100);
  EXPECT_FALSE(form->T_Avvio_Auto->isActive());
  EXPECT_TRUE(form->T_Avvio_Auto->isSingleShot());
  EXPECT_EQ(form->T_Avvio_Auto->interval(), 300);
  EXPECT_EQ(form->OpenDialog1.Filter, "Firmware for QX40528 (*.sim)|*.sim");
  EXPECT_EQ(form->SaveDialog1.DefaultExt, ".bin");
  EXPECT_FALSE(form->Comm1.Enabled());
}

TEST_F(MainWindow, ListsTheProbedPortsWithTheFirstSelected) {
  EXPECT_EQ(Entries(form->CB_ComPort), Expected(ListComPorts()));
  EXPECT_TRUE(Entries(form->CB_ComPort).contains(QString::fromStdString(first)));
  EXPECT_TRUE(Entries(form->CB_ComPort).contains(QString::fromStdString(second)));
  EXPECT_EQ(form->CB_ComPort->currentIndex(), 0);
}

TEST_F(MainWindow, RefreshFollowsThePortsAndSelectsTheFirstEvenWhenTheChoiceRemains) {
  form->CB_ComPort->setCurrentIndex(form->CB_ComPort->count() - 1);  // "second"
  const std::string third = extra.Add("analyzerC");
  ExtraPorts::Use({first, second, third});
  form->Btn_Update_ComList->click();
  EXPECT_EQ(Entries(form->CB_ComPort), Expected(ListComPorts()));
  EXPECT_TRUE(Entries(form->CB_ComPort).contains(QString::fromStdString(third)));
  EXPECT_EQ(form->CB_ComPort->currentIndex(), 0);

  // A port that went away leaves the list at the next refresh.
  extra.ptys[1]->CloseMaster();
  fs::remove(second);
  form->Btn_Update_ComList->click();
  EXPECT_FALSE(Entries(form->CB_ComPort).contains(QString::fromStdString(second)));
  EXPECT_EQ(form->CB_ComPort->currentIndex(), 0);
}

TEST_F(MainWindow, NoPortLeavesTheListEmptyWithEmptyText) {
  ASSERT_GT(form->CB_ComPort->count(), 0);
  FillPortList(form->CB_ComPort, {});
  EXPECT_EQ(form->CB_ComPort->count(), 0);
  EXPECT_EQ(form->CB_ComPort->currentIndex(), -1);
  EXPECT_TRUE(form->CB_ComPort->currentText().isEmpty());
}

TEST_F(MainWindow, ClosingItEndsTheProgramEvenWhileTheProgressWindowShows) {
  TFprogress progress;
  form->show();
  progress.show();
  bool guardFired = false;
  QTimer::singleShot(0, form.get(), [this] { form->close(); });
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [&] {
    guardFired = true;
    QApplication::quit();
  });
  guard.start(kLoopGuardMs);
  QApplication::exec();
  EXPECT_FALSE(guardFired) << "the message loop went on after the main window closed";
}
