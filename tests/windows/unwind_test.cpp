// C++ exceptions on the Windows build where the product throws and catches them: the serial
// port's error thrown while the real button's click is being handled in the window procedure
// (sent by user32, BM_CLICK), caught by the session below it; and thrown in the link worker's
// own thread, caught there. The 32-bit toolchain unwinds with its own tables, not Windows' SEH,
// so this is the case that shows whether a throw inside a window procedure or a thread started
// by Windows reaches its catch. No device: the port is one that does not exist.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LogLines.h"
#include "TestSupport.h"
#include "Toolkit.h"
#include "ToolkitEnvironment.h"
#include "Unit1.h"
#include "arm_usb.h"
#include "progress.h"

namespace {
constexpr char kNoSuchPort[] = "COM254";
constexpr auto kWorkerLimit = std::chrono::seconds(30);  // against hangs only
constexpr int kClickBoundMs = 60000;  // the handshake's pauses are a few seconds at most
constexpr int kPumpPassMs = 2;

[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new ToolkitEnvironment("unwind_tests"));

struct Found {
  const wchar_t* text;
  HWND hwnd = nullptr;
};
BOOL CALLBACK FindByText(HWND h, LPARAM lp) {
  auto* f = reinterpret_cast<Found*>(lp);
  wchar_t text[64] = {};
  GetWindowTextW(h, text, 64);
  if (std::wstring(text) != f->text) return TRUE;
  f->hwnd = h;
  return FALSE;
}
HWND ChildWithText(HWND parent, const wchar_t* text) {
  Found f{text};
  EnumChildWindows(parent, &FindByText, reinterpret_cast<LPARAM>(&f));
  return f.hwnd;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t from = 0;
  for (size_t at; (at = text.find('\n', from)) != std::string::npos; from = at + 1)
    lines.push_back(text.substr(from, at - from));
  if (from < text.size()) lines.push_back(text.substr(from));
  return lines;
}
}  // namespace

// Twice: the second click shows that the first throw left nothing behind (no exception still
// in flight, the handler free to run again).
TEST(UnwindWine, PortErrorThrownInTheClickHandlerIsCaughtByTheSession) {
  TFprogress progress;
  int asked = 0;
  TMessageBox::AnswerForTests = [&](tk::TIcon, const std::string&, tk::TButtons) {
    ++asked;
    return tk::TAnswer::No;
  };
  TFileDialog::AnswerForTests = [](const TFileDialog&) { return std::optional<std::string>(); };
  auto form = std::make_unique<TFUpdate>();
  form->SetProgressWindow(&progress);
  form->Show();
  form->CB_ComPort->Add(kNoSuchPort);
  form->CB_ComPort->SetItemIndex(form->CB_ComPort->Count() - 1);
  ASSERT_EQ(form->CB_ComPort->Text(), kNoSuchPort);

  const HWND window = FindWindowW(nullptr, L"QX40528 CAN Analyzer USB Firmware Update");
  ASSERT_NE(window, nullptr);
  const HWND button = ChildWithText(window, L"Update Device");
  ASSERT_NE(button, nullptr);
  for (int click = 1; click <= 2; ++click) {
    SendMessageW(button, BM_CLICK, 0, 0);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kClickBoundMs);
    while (form->Busy() && std::chrono::steady_clock::now() < end) {
      tk::ProcessMessages();
      std::this_thread::sleep_for(std::chrono::milliseconds(kPumpPassMs));
    }
    ASSERT_FALSE(form->Busy()) << "click " << click;
    const std::vector<std::string> log = Lines(form->Memo1->Text());
    ASSERT_FALSE(log.empty()) << "click " << click;
    EXPECT_EQ(log.front(), kLogPortNotOpened) << "click " << click;
    EXPECT_EQ(std::uncaught_exceptions(), 0);
    EXPECT_FALSE(form->Session().LinkUp());
  }
  EXPECT_EQ(asked, 0) << "a port that does not open asks no retry";
  form.reset();
  TMessageBox::AnswerForTests = nullptr;
  TFileDialog::AnswerForTests = nullptr;
}

// The worker opens its port in its own thread: the port's error is caught there and kept; a job
// started anyway throws in the step (no port) and ends as a port failure, and the thread goes on
// to take the stop.
TEST(UnwindWine, PortErrorsThrownInTheWorkerThreadAreCaughtThere) {
  Tarm_SER worker;
  worker.SetPortName(kNoSuchPort);
  worker.Start();
  ASSERT_TRUE(qxtest::WaitUntil([&] { return worker.OpenError().failed; }, kWorkerLimit));
  EXPECT_FALSE(worker.PortOpen());
  EXPECT_FALSE(worker.OpenError().text.empty());

  char temp[MAX_PATH] = {};
  ASSERT_NE(GetTempPathA(MAX_PATH, temp), 0u);
  worker.SetFileName(std::string(temp) + "unwind_read.bin");
  if (worker.BeginRead1(0, static_cast<int32_t>(kBlockBytes)) == TStartAnswer::startOK) {
    ASSERT_TRUE(qxtest::WaitUntil([&] { return worker.Job() == TJobCode::jobIdle; }, kWorkerLimit));
    EXPECT_EQ(worker.LastJobEnd().cause, TJobEndCause::PortFailed);
    const TJobEnd end = worker.LastJobEnd();
    ASSERT_TRUE(end.port.has_value());
    EXPECT_NE(std::string(end.port->what()), "");
  }
  DeleteFileA((std::string(temp) + "unwind_read.bin").c_str());
}
