// The Win32 windows under Wine against the simulated analyzer on a mapped COM port: the forms'
// handlers as the user's clicks reach them, with the file dialog and the message box answered by
// the test hooks (their own look is checked by hand on a display, see the README). Each case
// runs in a device of its own (sim-case); the CMake list names the device's options.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h: the ids of the common dialogs' controls.
#include <dlgs.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "LogLines.h"
#include "MemoryMap.h"
#include "Toolkit.h"
#include "ToolkitEnvironment.h"
#include "Unit1.h"
#include "WinePort.h"
#include "files/Files.h"
#include "ports/PortProbe.h"
#include "progress.h"
#include "system/Utf16.h"

namespace {
constexpr int kRunBoundMs = 120000;  // a whole update of a few KB takes seconds under Wine
constexpr int kPumpPassMs = 2;
constexpr UINT kWatchMs = 5;

const std::vector<std::string> kSuccessLog = {kLogProtection, kLogProtectionOk, kLogBlank,
                                              kLogFirmware,   kLogWriting,      kLogReading,
                                              kLogUpdated};

[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new ToolkitEnvironment("window_tests"));

bool PumpUntil(const std::function<bool()>& cond, int timeoutMs = kRunBoundMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return cond();
    tk::ProcessMessages();
    std::this_thread::sleep_for(std::chrono::milliseconds(kPumpPassMs));
  }
  return true;
}

// Looks at the window every few ms, also while a run's waits handle the window messages.
class Watcher {
 public:
  explicit Watcher(std::function<void()> look) {
    look_ = std::move(look);
    id_ = SetTimer(nullptr, 0, kWatchMs, &Watcher::Tick);
  }
  ~Watcher() {
    KillTimer(nullptr, id_);
    look_ = nullptr;
  }

 private:
  static void CALLBACK Tick(HWND, UINT, UINT_PTR, DWORD) {
    if (look_) look_();
  }
  static inline std::function<void()> look_;
  static_assert(std::is_same_v<decltype(&Tick), TIMERPROC>);
  UINT_PTR id_;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  if (text.empty()) return lines;
  size_t from = 0;
  for (size_t at; (at = text.find('\n', from)) != std::string::npos; from = at + 1)
    lines.push_back(text.substr(from, at - from));
  lines.push_back(text.substr(from));
  return lines;
}

std::string Work(const std::string& name) { return InWork(name); }

// The folder's name holds characters beyond the ANSI code page, or the case would show nothing.
void ExpectNamesBeyondTheCodePage() {
  const std::wstring folder = plat::Utf16Of(Work(""));
  BOOL lossy = FALSE;
  WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, folder.c_str(), -1, nullptr, 0, nullptr,
                      &lossy);
  EXPECT_TRUE(lossy) << "the code page " << GetACP() << " spells " << Work("");
}

struct WindowWine : ::testing::Test {
  std::unique_ptr<TFUpdate> form;
  std::unique_ptr<TFprogress> progress;
  std::optional<std::string> choose;  // the dialog's answer; nothing: cancelled
  std::function<void()> onChosen;
  std::vector<tk::TAnswer> answers;  // of the message boxes, in order; No once they run out
  std::vector<std::string> asked;

  void SetUp() override {
    ASSERT_FALSE(MappedPort().empty()) << "run through tests/windows/sim-case";
    TFileDialog::AnswerForTests = [this](const TFileDialog&) {
      if (onChosen) onChosen();
      return choose;
    };
    TMessageBox::AnswerForTests = [this](tk::TIcon, const std::string& text, tk::TButtons) {
      asked.push_back(text);
      return asked.size() <= answers.size() ? answers[asked.size() - 1] : tk::TAnswer::No;
    };
    progress = std::make_unique<TFprogress>();
    form = std::make_unique<TFUpdate>();
    form->SetProgressWindow(progress.get());
    form->Show();
    // The probe lists the mapped port; pick it as the user would.
    for (int i = 0; i < form->CB_ComPort->Count(); ++i)
      if (form->CB_ComPort->Item(i) == MappedPort()) form->CB_ComPort->SetItemIndex(i);
    ASSERT_EQ(form->CB_ComPort->Text(), MappedPort());
  }
  void TearDown() override {
    form.reset();
    progress.reset();
    TFileDialog::AnswerForTests = nullptr;
    TMessageBox::AnswerForTests = nullptr;
  }
  bool Idle() const { return !form->Busy() && !form->T_Avvio_Auto->Enabled(); }
  std::vector<std::string> Log() const { return Lines(form->Memo1->Text()); }
};
}  // namespace

TEST_F(WindowWine, PortListHasTheMappedPortButNotOneBeyondTheProbe) {
  std::vector<std::string> items;
  for (int i = 0; i < form->CB_ComPort->Count(); ++i) items.push_back(form->CB_ComPort->Item(i));
  EXPECT_EQ(items, ListComPorts());
  EXPECT_NE(std::find(items.begin(), items.end(), MappedPort()), items.end()) << MappedPort();
  EXPECT_EQ(std::find(items.begin(), items.end(), FarPort()), items.end());
  // A refresh selects the first entry again.
  form->CB_ComPort->SetItemIndex(form->CB_ComPort->Count() - 1);
  form->Btn_Update_ComList->Click();
  EXPECT_EQ(form->CB_ComPort->ItemIndex(), 0);
}

// Each entry stays the port's bare name and carries what the system tells of its device as its
// tip, shown on the box for the selected one (Wine's mapped port has no USB identity).
TEST_F(WindowWine, EachPortEntryHasItsIdentityAsItsTip) {
  const int i = form->CB_ComPort->ItemIndex();
  ASSERT_GE(i, 0);
  EXPECT_EQ(form->CB_ComPort->Text(), MappedPort());
  EXPECT_EQ(form->CB_ComPort->ItemTip(i), PortTip(MappedPort()));
  EXPECT_FALSE(form->CB_ComPort->ItemTip(i).empty());
}

// Cancelling the dialog: no run request, the link closed, the log empty, the pointer busy from
// the click and the arrow again at the dialog. The device stays in its bootloader: the link
// without handshake then reaches it, and a read job succeeds.
TEST_F(WindowWine, CancelledDialogLeavesTheBootloaderForTheServiceJobs) {
  bool busyAtDialog = true;
  onChosen = [&] { busyAtDialog = tk::BusyCursorShown(); };
  choose.reset();
  form->Button14->Click();
  ASSERT_TRUE(PumpUntil([this] { return Idle(); }));
  EXPECT_FALSE(busyAtDialog);
  EXPECT_FALSE(tk::BusyCursorShown());
  EXPECT_TRUE(Log().empty()) << form->Memo1->Text();
  EXPECT_EQ(form->Label1->Text(), "Closed");
  EXPECT_FALSE(form->Session().LinkUp());
  {
    std::ifstream frames(plat::PathOf(Work("frames.log")));
    bool runSent = false;
    for (std::string line; std::getline(frames, line);)
      runSent = runSent || line == "0003F000410000";
    EXPECT_FALSE(runSent) << "a run request in " << Work("frames.log");
  }

  onChosen = nullptr;
  form->Button2Click(form.get());
  ASSERT_EQ(form->Label1->Text(), "Initialized");
  choose = Work("t1r0.bin");
  form->Button3Click(form.get());
  ASSERT_TRUE(progress->Visible());
  ASSERT_TRUE(PumpUntil([this] { return !progress->Visible() && !progress->Timer1->Enabled(); }));
  std::error_code ec;
  EXPECT_EQ(std::filesystem::file_size(plat::PathOf(Work("t1r0.bin")), ec),
            kTarget1Regions[0].Bytes())
      << ec.message();
  const std::vector<std::string> log = Log();
  ASSERT_EQ(log.size(), 1u) << form->Memo1->Text();
  EXPECT_EQ(log[0].rfind("Read done: 512 blocks (65536 bytes) in ", 0), 0u) << log[0];
}

// The link without handshake to a device that runs its application: a job's check says so and
// gives the way through "Update Device", not the cable; nothing is asked of the dialog.
TEST_F(WindowWine, LinkWithoutHandshakeToARunningDeviceSaysWhatToDo) {
  form->Button2Click(form.get());
  ASSERT_EQ(form->Label1->Text(), "Initialized");
  bool dialogShown = false;
  onChosen = [&] { dialogShown = true; };
  choose = Work("r0.bin");
  form->Button5Click(form.get());
  EXPECT_EQ(asked, std::vector<std::string>{"Protection"});
  EXPECT_FALSE(dialogShown);
  EXPECT_EQ(Log(), std::vector<std::string>{
                       "no bootloader answered on " + MappedPort() +
                       ": the device most likely runs its application firmware, which a link "
                       "without handshake does not order into its bootloader; press \"Update "
                       "Device\", cancel the firmware dialog, then right-click and choose \"Start "
                       "the link without handshake\""});
}

// From the application firmware: handshake, dialog, write, read-back, run request, close.
TEST_F(WindowWine, UpdateDeviceWithTheDialogAnsweredWritesTheImage) {
  choose = Work("fw.sim");
  form->Button14->Click();
  ASSERT_TRUE(PumpUntil([this] { return Idle(); }));
  EXPECT_EQ(Log(), kSuccessLog);
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(form->PB1->Position(), 100);
  EXPECT_EQ(form->Label1->Text(), "Closed");
}

// The same from a folder named in several scripts: the dialog's wide answer, the image and the
// read-back file beside it through the wide calls (sim-case checks that only the image is left).
TEST_F(WindowWine, UpdateFromAFolderNamedInSeveralScripts) {
  ExpectNamesBeyondTheCodePage();
  choose = Work("fw.sim");
  form->Button14->Click();
  ASSERT_TRUE(PumpUntil([this] { return Idle(); }));
  EXPECT_EQ(Log(), kSuccessLog);
  EXPECT_TRUE(asked.empty());
}

// A missing image: the box; Yes clears the log and runs again, No closes the link.
TEST_F(WindowWine, RetryBoxYesRunsAgainNoClosesTheLink) {
  choose = Work("missing.sim");
  answers = {tk::TAnswer::Yes, tk::TAnswer::No};
  form->Button14->Click();
  ASSERT_TRUE(PumpUntil([this] { return Idle() && asked.size() == 2; }));
  EXPECT_EQ(asked, (std::vector<std::string>(2, "Do you want to try to program the board again?")));
  EXPECT_EQ(Log(), (std::vector<std::string>{
                       kLogProtection, kLogProtectionOk, kLogBlank, kLogFirmware, kLogFileNotFound,
                       "the firmware file " + *choose + " does not exist: check the name"}));
  EXPECT_EQ(form->Label1->Text(), "Closed");
  EXPECT_FALSE(form->Session().LinkUp());
}

// A read of target 0 region 0 on the paced device, followed in the progress window and
// cancelled there: the window closes and the file keeps the blocks read so far.
TEST_F(WindowWine, ServiceReadFollowedInTheProgressWindowAndCancelled) {
  form->Button2Click(form.get());
  ASSERT_EQ(form->Label1->Text(), "Initialized");
  choose = Work("part");
  form->Button5Click(form.get());
  ASSERT_TRUE(progress->Visible());
  ASSERT_TRUE(PumpUntil([this] { return progress->ProgressBar1->Position() > 0; }));
  progress->BitBtn1->Click();
  ASSERT_TRUE(PumpUntil([this] { return !progress->Visible() && !progress->Timer1->Enabled(); }));
  const auto size = std::filesystem::file_size(Work("part.bin"));
  EXPECT_GT(size, 0u);
  EXPECT_LT(size, FirmwareRegion().Bytes());
  EXPECT_EQ(size % kBlockBytes, 0u);
}

// A whole read of target 1 region 0 into that folder: the file is there, with every block.
TEST_F(WindowWine, ServiceReadIntoAFolderNamedInSeveralScripts) {
  ExpectNamesBeyondTheCodePage();
  form->Button2Click(form.get());
  ASSERT_EQ(form->Label1->Text(), "Initialized");
  choose = Work("part");
  form->Button3Click(form.get());
  ASSERT_TRUE(progress->Visible());
  ASSERT_TRUE(PumpUntil([this] { return !progress->Visible() && !progress->Timer1->Enabled(); }));
  std::error_code ec;
  EXPECT_EQ(std::filesystem::file_size(plat::PathOf(Work("part.bin")), ec),
            kTarget1Regions[0].Bytes())
      << ec.message();
}

// Closing the main window during the write: the job stops, the link is closed, nothing claims
// success and no box asks.
TEST_F(WindowWine, ClosedMidRunEndsTheRunAndClosesTheLink) {
  choose = Work("fw.sim");
  bool closed = false;
  Watcher watch([&] {
    const std::vector<std::string> log = Log();
    if (!closed && !log.empty() && log.back() == kLogWriting &&
        form->Session().View().blocks >= 4) {
      closed = true;
      form->Close();
    }
  });
  form->Button14->Click();
  ASSERT_TRUE(PumpUntil([&] { return closed && Idle(); }));
  EXPECT_FALSE(form->Form().Visible());
  EXPECT_FALSE(form->Session().LinkUp());
  const std::vector<std::string> log = Log();
  EXPECT_EQ(std::find(log.begin(), log.end(), kLogUpdated), log.end());
  EXPECT_TRUE(asked.empty());
}

namespace {
// A dialog box of this thread that is shown (the common dialogs' class).
BOOL CALLBACK FindDialog(HWND w, LPARAM found) {
  wchar_t cls[16] = {};
  GetClassNameW(w, cls, 16);
  if (std::wstring(cls) != L"#32770" || !IsWindowVisible(w)) return TRUE;
  *reinterpret_cast<HWND*>(found) = w;
  return FALSE;
}
}  // namespace

// The window's open dialog, the real one: the firmware's filter first and chosen, then all
// files (an image is any file). Read from the dialog's file type list, then cancelled.
TEST_F(WindowWine, OpenDialogOffersTheFirmwareFilterThenAllFiles) {
  TFileDialog::AnswerForTests = nullptr;
  std::vector<std::string> types;
  int chosen = -2;
  bool seen = false;
  Watcher watch([&] {
    if (seen) return;
    HWND dialog = nullptr;
    EnumThreadWindows(GetCurrentThreadId(), &FindDialog, reinterpret_cast<LPARAM>(&dialog));
    const HWND list = dialog ? GetDlgItem(dialog, cmb1) : nullptr;
    if (!list) return;
    seen = true;
    const int n = static_cast<int>(SendMessageW(list, CB_GETCOUNT, 0, 0));
    for (int i = 0; i < n; ++i) {
      std::wstring text(static_cast<size_t>(SendMessageW(list, CB_GETLBTEXTLEN, i, 0)) + 1, L'\0');
      SendMessageW(list, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(text.data()));
      text.resize(wcslen(text.c_str()));
      types.push_back(plat::FromUtf16(text));
    }
    chosen = static_cast<int>(SendMessageW(list, CB_GETCURSEL, 0, 0));
    PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
  });
  EXPECT_FALSE(form->OpenDialog1.Execute(&form->Form()));
  ASSERT_TRUE(seen) << "no file type list in the dialog";
  EXPECT_EQ(types, (std::vector<std::string>{"Firmware for QX40528 (*.sim)", "All files (*)"}));
  EXPECT_EQ(chosen, 0);
}
