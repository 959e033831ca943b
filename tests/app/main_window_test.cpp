#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFontInfo>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

#include "FakeUsb.h"
#include "LogLines.h"
#include "PtyPair.h"
#include "QtPump.h"
#include "QtToolkit.h"
#include "QxVersion.h"
#include "Unit1.h"
#include "ports/PortProbe.h"
#include "progress.h"

namespace fs = std::filesystem;

namespace {
constexpr int kLoopGuardMs = 10000;  // a message loop that should end at once

// Extra ports for the probe: links in a temporary folder to pseudo-terminals the test holds.
struct ExtraPorts {
  // Holds the links, and in one test a fake USB tree too; the destructor removes it whole.
  fs::path dir;
  // In the order of the Add calls, so ptys[1] stands behind the second name added.
  std::vector<std::unique_ptr<PtyPair>> ptys;
  ExtraPorts() {
    char tmpl[] = "/tmp/qxportsXXXXXX";
    // mkdtemp writes the final name over the X's, so the array must be writable and is read only
    // after the call.
    if (!::mkdtemp(tmpl)) throw std::runtime_error("cannot make a temporary folder");
    dir = tmpl;
  }
  // The variable belongs to the whole process: left set, it would point later tests at links that
  // are gone.
  ~ExtraPorts() {
    ::unsetenv("QXUPDATE_EXTRA_PORTS");
    fs::remove_all(dir);
  }
  // Returns the path of the link, not of the terminal behind it: the link gives the port a stable,
  // known name, while the system picks the terminal's own.
  std::string Add(const std::string& name) {
    ptys.push_back(std::make_unique<PtyPair>());
    fs::create_symlink(ptys.back()->SlavePath(), dir / name);
    return (dir / name).string();
  }
  // Lists exactly these, after whatever the machine itself has.
  static void Use(const std::vector<std::string>& paths) {
    std::string value;
    // Colon-separated without a leading colon: two paths /a and /b give "/a:/b", and an empty list
    // gives an empty value.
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
  // Walks Qt's focus chain, which is a ring, once round until it is back at the start. The chain
  // also holds widgets Tab skips, so hidden, disabled and foreign-window ones are left out, as are
  // those that hand their focus to a proxy. The starting widget passes the same filter as the
  // others.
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

// Members are destroyed in reverse order, so the window goes before the ports and the folder it
// was built on.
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
  // Equal minimum and maximum sizes are what keeps the user from resizing the window.
  EXPECT_EQ(window->minimumSize(), window->maximumSize());

  form->Show();
  QApplication::processEvents();
  EXPECT_EQ(window->size(), QSize(363, 421));
  const QPoint centre = window->screen()->availableGeometry().center();
  // Centres are whole pixels, so halving odd sizes such as 363 by 421 can round; two pixels in
  // total are allowed for that.
  EXPECT_LE((window->frameGeometry().center() - centre).manhattanLength(), 2);
  // Every control the user sees lies inside the client area.
  for (QWidget* w : W(form->Panel_Button)->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
    if (w->isVisible()) {
      // geometry() is relative to the panel, so this comparison counts on the panel starting at
      // the window's top left corner.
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
    // QFontInfo tells the font really in use, where QFont would only repeat the family asked for.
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
  // A widget has the focus only while its window is active, so the focus checks below depend on
  // this wait.
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  W(form->Memo1)->setFocus();
  ASSERT_TRUE(PumpUntil([&] { return W(form->Memo1)->hasFocus(); }, 2000));
  QTest::keyClick(W(form->Memo1), Qt::Key_Tab);
  EXPECT_TRUE(W(form->CB_ComPort)->hasFocus());
  // A log that took Tab as text would now hold a tab character.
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
  // The machine may have ports of its own, so the expected list is probed afresh rather than
  // written out.
  EXPECT_EQ(Entries(form->CB_ComPort), Expected(ListComPorts()));
  EXPECT_TRUE(Entries(form->CB_ComPort).contains(QString::fromStdString(first)));
  EXPECT_TRUE(Entries(form->CB_ComPort).contains(QString::fromStdString(second)));
  EXPECT_EQ(form->CB_ComPort->ItemIndex(), 0);
}

TEST_F(MainWindow, RefreshFollowsThePortsAndSelectsTheFirstEvenWhenTheChoiceRemains) {
  // Moves the selection off the first entry; otherwise index 0 after the refresh would prove
  // nothing.
  form->CB_ComPort->SetItemIndex(form->CB_ComPort->Count() - 1);  // "second"
  const std::string third = extra.Add("analyzerC");
  // Use replaces the whole value, so the ports that stay have to be named again.
  ExtraPorts::Use({first, second, third});
  form->Btn_Update_ComList->Click();
  EXPECT_EQ(Entries(form->CB_ComPort), Expected(ListComPorts()));
  EXPECT_TRUE(Entries(form->CB_ComPort).contains(QString::fromStdString(third)));
  EXPECT_EQ(form->CB_ComPort->ItemIndex(), 0);

  // A port that went away leaves the list at the next refresh.
  extra.ptys[1]->CloseMaster();
  // The variable still names this path; the entry must go because the port behind it is gone.
  fs::remove(second);
  form->Btn_Update_ComList->Click();
  EXPECT_FALSE(Entries(form->CB_ComPort).contains(QString::fromStdString(second)));
  EXPECT_EQ(form->CB_ComPort->ItemIndex(), 0);
}

TEST_F(MainWindow, NoPortLeavesTheListEmptyWithEmptyText) {
  // Makes sure there is something to clear, since an already empty list would pass the checks
  // below.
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
  // Queued so that the close happens inside exec(); a close before the loop runs could not end it.
  QTimer::singleShot(0, [this] { form->Close(); });
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [&] {
    // Tells a loop stopped by the guard from one that ended by itself, as quit() makes exec()
    // return either way.
    guardFired = true;
    QApplication::quit();
  });
  guard.start(kLoopGuardMs);
  QApplication::exec();
  EXPECT_FALSE(guardFired) << "the message loop went on after the main window closed";
}

TEST_F(MainWindow, TheVersionLabelShowsTheProgramsVersion) {
  EXPECT_EQ(form->Label2->Text(), std::string("Version: ") + QX_VERSION);
}

// The entries stay the ports' names; each one's tip is what the system tells of its device,
// with the device's own control characters made harmless.
TEST_F(MainWindow, EachPortsTipIsItsUsbIdentity) {
  const fs::path sys = extra.dir / "sys";
  // The serial number carries an escape character that starts a terminal's clear-screen sequence.
  // Only that character is replaced in the tip: ESC[2J between QX and 0042 becomes ?[2J, the rest
  // being printable.
  qxtest::FakeUsbPort(sys, "analyzerA", "QX\x1b[2J0042", "1-1.2");
  std::ofstream(sys / "devices" / "pci0000:00" / "usb1" / "1-1.2" / "product")
      << "QX40528 CAN Analyzer USB\n";
  ::setenv("QXUPDATE_TEST_SYS_ROOT", sys.c_str(), 1);
  // The window from SetUp was built before the fake tree existed, so a new one is made while the
  // variable is set. The fixture's window pointer still belongs to the old one, hence the widgets
  // below are reached through form.
  form = std::make_unique<TFUpdate>();
  ::unsetenv("QXUPDATE_TEST_SYS_ROOT");

  // Looked up by name, because ports of the machine itself may stand before these two.
  const int a = Entries(form->CB_ComPort).indexOf(QString::fromStdString(first));
  const int b = Entries(form->CB_ComPort).indexOf(QString::fromStdString(second));
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  const std::string tipA = "1d50:6018  QX40528 CAN Analyzer USB  serial QX?[2J0042  usb 1-1.2";
  EXPECT_EQ(form->CB_ComPort->ItemTip(a), tipA);
  // The second port has no entry in the fake tree, so its tip says that nothing is known.
  EXPECT_EQ(form->CB_ComPort->ItemTip(b),
            "no USB identity: not a USB port, or the system tells none");
  // On the list's entries and on the box for the selected one.
  auto* box = qobject_cast<QComboBox*>(W(form->CB_ComPort));
  EXPECT_EQ(box->itemData(a, Qt::ToolTipRole).toString().toStdString(), tipA);
  form->CB_ComPort->SetItemIndex(a);
  EXPECT_EQ(box->toolTip().toStdString(), tipA);
  EXPECT_EQ(form->CB_ComPort->Text(), first);  // the entry itself stays the bare name
}

// The log's menu: Copy and Select All, then the device jobs; nothing that changes the log.
TEST_F(MainWindow, TheLogsMenuCopiesButNeverChangesTheLog) {
  form->Show();
  form->Memo1->Append(kLogProtection);
  form->Memo1->Append(kLogProtectionBad);
  auto* memo = qobject_cast<QPlainTextEdit*>(W(form->Memo1));
  auto* jobs = window->findChild<QMenu*>("ServiceMenu");
  ASSERT_NE(jobs, nullptr);
  // Asks for the menu as a right click would, then picks the visible one, as a menu closed earlier
  // may still be a child of the log.
  auto open = [&] {
    emit memo->customContextMenuRequested(QPoint(5, 5));
    for (QMenu* m : memo->findChildren<QMenu*>("LogMenu"))
      if (m->isVisible()) return m;
    // The cast gives both returns one type, which the lambda's deduced return type requires.
    return static_cast<QMenu*>(nullptr);
  };
  QMenu* menu = open();
  ASSERT_NE(menu, nullptr);
  QStringList texts;
  for (QAction* a : menu->actions())
    if (!a->isSeparator() && !jobs->actions().contains(a)) texts << a->text();
  EXPECT_EQ(texts, (QStringList{"&Copy", "Select &All"}));
  // The first three actions are Copy, Select All and a separator; from index 3 on come the very
  // action objects of the service menu, in its order.
  EXPECT_EQ(menu->actions().mid(3), jobs->actions());
  EXPECT_FALSE(menu->actions()[0]->isEnabled());  // nothing selected yet
  menu->actions()[1]->trigger();
  menu->close();

  // Opened a second time to see Copy enabled, now that Select All has left a selection.
  menu = open();
  ASSERT_NE(menu, nullptr);
  ASSERT_TRUE(menu->actions()[0]->isEnabled());
  menu->actions()[0]->trigger();
  menu->close();
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), form->Memo1->Text());
  // Spelled out in full, so that a changed log text or a line altered by the menu both show up
  // here.
  EXPECT_EQ(form->Memo1->Text(), "Protection...\nThere is a problem");
}

// The window's timers fire after their interval, never before it (a coarse timer may fire up
// to 5 % early): T_Avvio_Auto's first tick, over many starts, is never before 300 ms.
TEST_F(MainWindow, TheStartTimerNeverFiresEarly) {
  using Clock = std::chrono::steady_clock;
  constexpr int kStarts = 12;
  tk::TTimer& timer = *form->T_Avvio_Auto;
  ASSERT_EQ(timer.Interval(), 300);
  Clock::time_point started;
  std::vector<int64_t> firstTicksUs;
  timer.OnTimer = [&] {
    timer.SetEnabled(false);
    firstTicksUs.push_back(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started).count());
  };
  for (int i = 0; i < kStarts; ++i) {
    started = Clock::now();
    timer.SetEnabled(true);
    ASSERT_TRUE(
        PumpUntil([&] { return firstTicksUs.size() == static_cast<size_t>(i + 1); }, kLoopGuardMs));
  }
  for (const int64_t us : firstTicksUs) EXPECT_GE(us, 300000) << "a tick after " << us << " us";
}
