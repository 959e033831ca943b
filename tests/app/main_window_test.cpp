#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <QApplication>
#include <QFontInfo>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <memory>

#include "PtyPair.h"
#include "QtPump.h"
#include "QtToolkit.h"
#include "Unit1.h"
#include "ports/PortProbe.h"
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

QStringList Entries(const tk::TComboBox* box) {
  QStringList items;
  for (int i = 0; i < box->Count(); ++i) items << QString::fromStdString(box->Item(i));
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
  QWidget* window = nullptr;
  void SetUp() override {
    first = extra.Add("analyzerA");
    second = extra.Add("analyzerB");
    ExtraPorts::Use({first, second});
    form = std::make_unique<TFUpdate>();
    window = tkqt::Widget(form->Form());
  }
  QWidget* W(const tk::TControl* c) const { return tkqt::Widget(*c); }
};
}  // namespace

TEST_F(MainWindow, FixedDialogFrameWithItsClientAreaCentredOnFirstShow) {
  EXPECT_EQ(window->windowTitle(), "QX40528 CAN Analyzer USB Firmware Update");
  const Qt::WindowFlags f = window->windowFlags();
  EXPECT_TRUE(f & Qt::WindowCloseButtonHint);
  EXPECT_FALSE(f & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(f & Qt::WindowMaximizeButtonHint);
  EXPECT_EQ(window->minimumSize(), window->maximumSize());

  form->Show();
  QApplication::processEvents();
  EXPECT_EQ(window->size(), QSize(363, 421));
  const QPoint centre = window->screen()->availableGeometry().center();
  EXPECT_LE((window->frameGeometry().center() - centre).manhattanLength(), 2);
  // Every control the user sees lies inside the client area.
  for (QWidget* w : W(form->Panel_Button)->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
    if (w->isVisible()) {
      EXPECT_TRUE(window->rect().contains(w->geometry()))
          << w->objectName().toStdString() << " leaves the client area";
    }
}

TEST_F(MainWindow, ColoursAndFont) {
  const QColor face(248, 247, 237);
  EXPECT_EQ(window->palette().color(QPalette::Window), face);
  EXPECT_EQ(W(form->Panel_Button)->palette().color(QPalette::Window), face);
  EXPECT_EQ(W(form->Memo1)->palette().color(QPalette::Base), QColor(Qt::black));
  EXPECT_EQ(W(form->Memo1)->palette().color(QPalette::Text), QColor(255, 0, 255));

  for (QWidget* w : {window, W(form->Memo1), W(form->CB_ComPort)}) {
    // Without Verdana the Debian stand-in is used, not whatever fontconfig prefers.
    const QString used = QFontInfo(w->font()).family();
    EXPECT_TRUE(used == "Verdana" || used == "DejaVu Sans") << used.toStdString();
  }
  EXPECT_TRUE(W(form->LInit)->font().bold());
}

// Tab from the log goes back to the port list instead of into the text.
TEST_F(MainWindow, TabOrderIsACycleThroughPortListUpdateRefreshLog) {
  const std::vector<QWidget*> expected = {W(form->CB_ComPort), W(form->Button14),
                                          W(form->Btn_Update_ComList), W(form->Memo1)};
  EXPECT_EQ(TabCycle(W(form->CB_ComPort)), expected);

  form->Show();
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  W(form->Memo1)->setFocus();
  ASSERT_TRUE(PumpUntil([&] { return W(form->Memo1)->hasFocus(); }, 2000));
  QTest::keyClick(W(form->Memo1), Qt::Key_Tab);
  EXPECT_TRUE(W(form->CB_ComPort)->hasFocus());
  EXPECT_TRUE(form->Memo1->Text().empty());
}

TEST_F(MainWindow, StartsWithCleanLogAndBarAndTheServicePartsHidden) {
  EXPECT_TRUE(form->Panel_Button->Visible());
  EXPECT_FALSE(form->Panel_Auto->Visible());
  EXPECT_FALSE(form->Label3->Visible());
  EXPECT_EQ(form->Label3->Text(), "----");
  EXPECT_EQ(form->Label1->Text(), "----");
  EXPECT_TRUE(form->Memo1->Text().empty());
  EXPECT_FALSE(qobject_cast<QPlainTextEdit*>(W(form->Memo1))->isReadOnly());
  EXPECT_EQ(form->PB1->Position(), 0);
  EXPECT_TRUE(form->Timer1->Enabled());
  EXPECT_FALSE(form->T_Auto->Enabled());
  EXPECT_FALSE(form->T_Avvio_Auto->Enabled());
}

TEST_F(MainWindow, ListsTheProbedPortsWithTheFirstSelected) {
  EXPECT_EQ(Entries(form->CB_ComPort), Expected(ListComPorts()));
  EXPECT_TRUE(Entries(form->CB_ComPort).contains(QString::fromStdString(first)));
  EXPECT_TRUE(Entries(form->CB_ComPort).contains(QString::fromStdString(second)));
  EXPECT_EQ(form->CB_ComPort->ItemIndex(), 0);
}

TEST_F(MainWindow, RefreshFollowsThePortsAndSelectsTheFirstEvenWhenTheChoiceRemains) {
  form->CB_ComPort->SetItemIndex(form->CB_ComPort->Count() - 1);  // "second"
  const std::string third = extra.Add("analyzerC");
  ExtraPorts::Use({first, second, third});
  form->Btn_Update_ComList->Click();
  EXPECT_EQ(Entries(form->CB_ComPort), Expected(ListComPorts()));
  EXPECT_TRUE(Entries(form->CB_ComPort).contains(QString::fromStdString(third)));
  EXPECT_EQ(form->CB_ComPort->ItemIndex(), 0);

  // A port that went away leaves the list at the next refresh.
  extra.ptys[1]->CloseMaster();
  fs::remove(second);
  form->Btn_Update_ComList->Click();
  EXPECT_FALSE(Entries(form->CB_ComPort).contains(QString::fromStdString(second)));
  EXPECT_EQ(form->CB_ComPort->ItemIndex(), 0);
}

TEST_F(MainWindow, NoPortLeavesTheListEmptyWithEmptyText) {
  ASSERT_GT(form->CB_ComPort->Count(), 0);
  FillPortList(*form->CB_ComPort, {});
  EXPECT_EQ(form->CB_ComPort->Count(), 0);
  EXPECT_EQ(form->CB_ComPort->ItemIndex(), -1);
  EXPECT_TRUE(form->CB_ComPort->Text().empty());
}

TEST_F(MainWindow, ClosingItEndsTheProgramEvenWhileTheProgressWindowShows) {
  TFprogress progress;
  form->Show();
  progress.Show();
  bool guardFired = false;
  QTimer::singleShot(0, [this] { form->Close(); });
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
