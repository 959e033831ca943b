// The real main window against the simulated analyzer, with canned answers for the firmware
// dialog and the retry box.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QStringList>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "FileDialog.h"
#include "JobKinds.h"
#include "MemoryMap.h"
#include "MessageBox.h"
#include "QtPump.h"
#include "SimDevice.h"
#include "Unit1.h"

// Readable failures for log lines.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace rig {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Generous bounds against hangs; a whole run of a few KB takes a few seconds.
constexpr int kRunBoundMs = 60000;
constexpr int kWatchMs = 5;  // how often a watcher looks at the window during a run

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/qxappXXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("cannot make a temporary folder");
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

inline std::vector<uint8_t> Pattern(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 8));
  return v;
}

inline void WriteFile(const fs::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// Lets the window work until cond holds or the time is up; answers cond().
inline bool Pump(const std::function<bool()>& cond, int timeoutMs = kRunBoundMs) {
  return PumpUntil(cond, timeoutMs);
}

inline QStringList LogLines(const TFUpdate& form) {
  const QString text = QString::fromStdString(form.Memo1->Text());
  return text.isEmpty() ? QStringList{} : text.split('\n');
}

inline int Count(const std::vector<std::string>& frames, const std::string& frame) {
  return static_cast<int>(std::count(frames.begin(), frames.end(), frame));
}

inline bool IsWriteFrame(const std::string& f) { return f.size() > 10 && f.substr(8, 2) == "02"; }
inline bool IsReadFrame(const std::string& f) {
  return f.size() == 14 && f.substr(8, 2) == "03" && f.substr(0, 8) != "0003F000";
}

const std::string kProtectFrame = "0003F000030080";
const std::string kRunFrame = "0003F000410000";

// A window on the simulated device's port, hooks answering its dialogs.
struct Rig : ::testing::Test {
  TempDir dir;
  std::unique_ptr<SimDevice> dev;
  std::unique_ptr<TFUpdate> form;
  TFprogress* progressWindow = nullptr;  // handed to the window Start makes

  // Firmware dialog: the file to answer (nothing: cancel), and what it was asked with.
  std::optional<std::string> choose;
  std::function<void()> onChosen;  // runs as the dialog answers
  int dialogs = 0;
  std::string dialogDir, dialogFilter;

  // Retry box: the answers, in order (No once they run out), and the texts asked.
  std::vector<tk::TAnswer> answers;
  std::function<void()> onAsked;  // runs as the box answers
  QStringList asked;

  void SetUp() override {
    TFileDialog::AnswerForTests = [this](const TFileDialog& d) -> std::optional<std::string> {
      ++dialogs;
      dialogDir = d.InitialDir;
      dialogFilter = d.Filter;
      if (onChosen) onChosen();
      if (!choose) return std::nullopt;
      return *choose;
    };
    TMessageBox::AnswerForTests = [this](tk::TIcon icon, const std::string& text,
                                         tk::TButtons buttons) {
      EXPECT_EQ(icon, tk::TIcon::Information);
      EXPECT_EQ(buttons, tk::TButtons::YesNo);
      asked << QString::fromStdString(text);
      if (onAsked) onAsked();
      const size_t i = static_cast<size_t>(asked.size() - 1);
      return i < answers.size() ? answers[i] : tk::TAnswer::No;
    };
  }

  void TearDown() override {
    form.reset();  // closes a link still up
    dev.reset();
    TFileDialog::AnswerForTests = nullptr;
    TMessageBox::AnswerForTests = nullptr;
  }

  // The device on a port inside the process: these tests are about the window, not the port.
  void Start(SimOptions o = {}) {
    dev = std::make_unique<SimDevice>(o, SimTransport::InProcess);
    dev->Start();
    form = std::make_unique<TFUpdate>();
    form->SetProgressWindow(progressWindow);
    FillPortList(*form->CB_ComPort, {dev->PortPath()});
  }

  // The device on a pseudo-terminal named in devDir, the window's port search pointed at devDir
  // and sysDir (the USB identities) while it starts: for a device that leaves and comes back.
  void StartInTrees(const SimOptions& o, const fs::path& devDir, const fs::path& sysDir) {
    dev = std::make_unique<SimDevice>(o);
    dev->Start();
    ::setenv("QXUPDATE_TEST_DEV_ROOT", devDir.c_str(), 1);
    ::setenv("QXUPDATE_TEST_SYS_ROOT", sysDir.c_str(), 1);
    form = std::make_unique<TFUpdate>();
    ::unsetenv("QXUPDATE_TEST_DEV_ROOT");
    ::unsetenv("QXUPDATE_TEST_SYS_ROOT");
    FillPortList(*form->CB_ComPort, {dev->PortPath()});
  }

  std::string Image(const std::vector<uint8_t>& bytes, const std::string& name = "board.sim") {
    const fs::path p = dir.path / name;
    WriteFile(p, bytes);
    return p.string();
  }

  // Nothing on the stack and nothing about to start.
  bool Idle() const { return !form->Busy() && !form->T_Avvio_Auto->Enabled(); }

  // "Update Device", then everything it leads to, up to the end of the last run.
  void PressAndFinish() {
    form->Button14->Click();
    ASSERT_TRUE(Pump([this] { return Idle(); })) << "the update did not end";
  }

  std::vector<uint8_t> DeviceImage(size_t n) const {
    const std::vector<uint8_t> mem = dev->Memory(0);
    return {mem.begin() + 0x8000, mem.begin() + 0x8000 + static_cast<long>(n)};
  }
};

// Looks at the window every few ms while a run goes on (its waits handle window messages).
class Watcher {
 public:
  explicit Watcher(std::function<void()> look) : look_(std::move(look)) {
    QObject::connect(&timer_, &QTimer::timeout, [this] { look_(); });
    timer_.start(kWatchMs);
  }

 private:
  std::function<void()> look_;
  QTimer timer_;
};
}  // namespace rig
