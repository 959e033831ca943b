// The main window's service commands and the progress window that follows their jobs, against
// the simulated analyzer.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "FileDialog.h"
#include "JobKinds.h"
#include "MemoryMap.h"
#include "MessageBox.h"
#include "QtPump.h"
#include "QtToolkit.h"
#include "SimDevice.h"
#include "Unit1.h"
#include "progress.h"
#include "serial/CommInt.h"

using enum TJobCode;
using enum TStartAnswer;

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

namespace {
constexpr int kBoundMs = 60000;  // against hangs; a whole region reads in a few seconds
constexpr int kSoonMs = 2000;    // for what should follow at once (a tick, a popup)
const std::string kHeaderQuery = "01000000030039";
const char kNoLinkHas[] = "No link to the device";

// Lets the windows work until cond holds or the time is up; answers cond().
bool Pump(const std::function<bool()>& cond, int timeoutMs = kBoundMs) {
  return PumpUntil(cond, timeoutMs);
}

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 7));
  return v;
}

Bytes Slice(const Bytes& mem, uint32_t from, size_t n) {
  return {mem.begin() + from, mem.begin() + from + static_cast<long>(n)};
}

Bytes ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// Frames that change memory: data frames (write) and erase requests.
int MemoryFrames(const std::vector<std::string>& frames) {
  return static_cast<int>(std::count_if(frames.begin(), frames.end(), [](const std::string& f) {
    return f.size() >= 10 && (f.substr(8, 2) == "02" || f.substr(8, 2) == "04");
  }));
}

int Count(const std::vector<std::string>& frames, const std::string& frame) {
  return static_cast<int>(std::count(frames.begin(), frames.end(), frame));
}

// Whether this process still holds the file open.
bool HeldOpen(const fs::path& file) {
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec))
    if (fs::read_symlink(fd.path(), ec) == file) return true;
  return false;
}

using Command = void (TFUpdate::*)(void*);
struct Named {
  const char* name;
  Command command;
};
// Every command that runs the protection check first.
const Named kChecked[] = {
    {"Button1Click", &TFUpdate::Button1Click},   {"BitBtn1Click", &TFUpdate::BitBtn1Click},
    {"Button3Click", &TFUpdate::Button3Click},   {"Button5Click", &TFUpdate::Button5Click},
    {"Button6Click", &TFUpdate::Button6Click},   {"Button7Click", &TFUpdate::Button7Click},
    {"Button8Click", &TFUpdate::Button8Click},   {"Button9Click", &TFUpdate::Button9Click},
    {"Button10Click", &TFUpdate::Button10Click}, {"Button11Click", &TFUpdate::Button11Click},
};

struct ServiceCommands : ::testing::Test {
  fs::path dir;
  std::unique_ptr<SimDevice> dev;
  std::unique_ptr<TFprogress> progress;
  std::unique_ptr<TFUpdate> form;

  // File dialogs: the name to answer (nothing: cancelled) and what they were asked with.
  std::optional<std::string> choose;
  int dialogs = 0;
  std::string dialogDir;
  // Message boxes: what they showed, and the answer.
  QStringList boxes;
  tk::TAnswer boxAnswer = tk::TAnswer::Ok;

  void SetUp() override {
    char tmpl[] = "/tmp/qxsvcXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    TFileDialog::AnswerForTests = [this](const TFileDialog& d) -> std::optional<std::string> {
      ++dialogs;
      dialogDir = d.InitialDir;
      return choose;
    };
    TMessageBox::AnswerForTests = [this](tk::TIcon icon, const std::string& text,
                                         tk::TButtons buttons) {
      boxes
          << QString("%1|%2|%3").arg(int(icon)).arg(QString::fromStdString(text)).arg(int(buttons));
      return boxAnswer;
    };
    progress = std::make_unique<TFprogress>();
  }

  void TearDown() override {
    form.reset();  // closes the link
    progress.reset();
    dev.reset();
    TFileDialog::AnswerForTests = nullptr;
    TMessageBox::AnswerForTests = nullptr;
    fs::remove_all(dir);
  }

  // The window, with the progress window handed to it as the program's entry does.
  void MakeForm() {
    form = std::make_unique<TFUpdate>();
    form->SetProgressWindow(progress.get());
  }

  // The simulated device in its bootloader and the link up through "Start the link without
  // handshake".
  void Start(SimOptions o = {}) {
    o.startInBoot = true;
    dev = std::make_unique<SimDevice>(o, SimTransport::InProcess);  // the commands, not the port
    dev->Start();
    MakeForm();
    FillPortList(*form->CB_ComPort, {dev->PortPath()});
    form->Button2Click(form.get());
    ASSERT_EQ(form->Label1->Text(), "Initialized");
    ASSERT_TRUE(form->Session().LinkUp());
  }

  std::string File(const std::string& name, const Bytes& bytes) {
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return (dir / name).string();
  }

  void Run(Command command) { (form.get()->*command)(form.get()); }
  bool Following() const { return progress->Visible() && progress->Timer1->Enabled(); }
  // Until the progress window has closed itself after its job.
  bool Finish() {
    return Pump([this] { return !progress->Visible() && !progress->Timer1->Enabled(); });
  }
  int LogLines() const {
    const std::string text = form->Memo1->Text();
    return static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1;
  }
};
}  // namespace

// Each command on the simulated device: the region's bytes end up in the file or the memory.
TEST_F(ServiceCommands, ReadAndWriteCommandsMoveTheRegionsBytes) {
  Start();
  const Bytes t0 = Pattern(0x1C000, 1), t1 = Pattern(0x20000, 2);
  dev->SetMemory(0, 0x8000, t0);
  dev->SetMemory(1, 0, t1);
  struct Case {
    Command command;
    std::string answer;  // typed into the dialog
    std::string file;    // the file the job uses
    bool write;
    int target;
    uint32_t first;
    size_t bytes;
  };
  const Case cases[] = {
      // A name typed without extension gets ".bin"; an existing file is replaced.
      {&TFUpdate::Button3Click, "t1r0", "t1r0.bin", false, 1, 0, 0x10000},
      {&TFUpdate::Button8Click, "t1r1.bin", "t1r1.bin", false, 1, 0x10000, 0x10000},
      {&TFUpdate::Button5Click, "t0r0.bin", "t0r0.bin", false, 0, 0x8000, 0x1C000},
      {&TFUpdate::Button6Click, "a.sim", "a.sim", true, 0, 0x8000, 1000},
      {&TFUpdate::Button7Click, "b.bin", "b.bin", true, 1, 0, 300},
      {&TFUpdate::Button10Click, "c.bin", "c.bin", true, 1, 0x10000, 129},
  };
  File("t1r1.bin", Bytes(0x30000, 0xAA));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const Bytes image = Pattern(c.bytes, static_cast<uint8_t>(c.bytes));
    if (c.write) File(c.file, image);
    choose = (dir / c.answer).string();
    form->OpenDialog1.InitialDir = "/elsewhere";  // as "Update Device" leaves it
    form->SaveDialog1.InitialDir = "/elsewhere";
    Run(c.command);
    EXPECT_TRUE(dialogDir.empty());
    EXPECT_EQ(form->Session().View().file, (dir / c.file).string());
    EXPECT_TRUE(Following());
    form->Memo1->Clear();
    ASSERT_TRUE(Finish());
    EXPECT_EQ(progress->ProgressBar1->Position(), 100);
    EXPECT_FALSE(HeldOpen(dir / c.file));
    // One result line with the file and its bytes.
    const std::string blocks =
        std::to_string((c.bytes + 127) / 128) + " blocks (" + std::to_string(c.bytes) + " bytes) ";
    EXPECT_EQ(form->Memo1->Text(), c.write
                                       ? "Write done: " + blocks + "from " +
                                             (dir / c.file).string() + " acknowledged by the device"
                                       : "Read done: " + blocks + "in " + (dir / c.file).string());
    const Bytes mem = dev->Memory(c.target);
    if (c.write)
      EXPECT_EQ(Slice(mem, c.first, c.bytes), image);
    else
      EXPECT_EQ(ReadFile(dir / c.file), Slice(mem, c.first, c.bytes));
  }
  EXPECT_TRUE(boxes.isEmpty());
}

TEST_F(ServiceCommands, EraseAndTheRegionsTarget1DoesNotHaveStartNoWindow) {
  Start();
  dev->SetMemory(1, 0, Pattern(0x20000, 4));
  // A read first, so the erase finds another job's addresses in the worker.
  choose = (dir / "before.bin").string();
  Run(&TFUpdate::Button3Click);
  ASSERT_TRUE(Finish());
  form->Memo1->Clear();  // the read's result line
  form->PB1->SetPosition(37);
  Run(&TFUpdate::Button1Click);
  EXPECT_FALSE(progress->Visible());
  // The main window follows the erase until the session saw it end; the erase has no range of
  // its own, so the bar is left as it was.
  ASSERT_TRUE(Pump([this] { return !form->T_Auto->Enabled(); }));
  EXPECT_EQ(form->PB1->Position(), 37);
  EXPECT_EQ(form->Memo1->Text(), "Erase done: acknowledged by the device");
  EXPECT_EQ(dev->Memory(1), Bytes(0x20000, 0xFF));

  // Region 2 of target 1: the dialog is shown, the start refuses, nothing more happens.
  const std::string file = File("in.bin", Pattern(256, 1));
  for (Command command : {&TFUpdate::Button9Click, &TFUpdate::Button11Click}) {
    dev->ClearFrames();
    choose = command == &TFUpdate::Button9Click ? (dir / "out.bin").string() : file;
    const int before = dialogs;
    Run(command);
    EXPECT_EQ(dialogs, before + 1);
    EXPECT_FALSE(progress->Visible());
    EXPECT_EQ(form->Session().View().job, jobIdle);
    EXPECT_EQ(MemoryFrames(dev->Frames()), 0);
  }
  EXPECT_FALSE(fs::exists(dir / "out.bin"));
  EXPECT_EQ(dev->Memory(1), Bytes(0x20000, 0xFF));
}

TEST_F(ServiceCommands, MissingFileTypedIntoTheOpenDialogShowsNoWindow) {
  Start();
  dev->ClearFrames();
  for (Command command : {&TFUpdate::Button6Click, &TFUpdate::Button7Click}) {
    choose = (dir / "typo.sim").string();
    Run(command);
    EXPECT_FALSE(progress->Visible());
    EXPECT_FALSE(progress->Timer1->Enabled());
    EXPECT_EQ(form->Session().View().job, jobIdle);
  }
  // Nothing started: no job can send a frame later.
  ASSERT_FALSE(form->Busy());
  EXPECT_EQ(MemoryFrames(dev->Frames()), 0);
  EXPECT_FALSE(fs::exists(dir / "typo.sim"));
}

// The header query's exchange failing on the port (the device gone) shows a box with the port's
// own sentence, and the program goes on.
TEST_F(ServiceCommands, AHeaderQueryThatFailsOnThePortShowsItsSentence) {
  Start();
  dev->Unplug();
  Run(&TFUpdate::Button4Click);
  ASSERT_EQ(boxes.size(), 1);
  EXPECT_TRUE(boxes[0].contains("went away")) << boxes[0].toStdString();
  EXPECT_FALSE(form->Busy());
}

// A pipe, a device node or a folder chosen in a dialog is refused as the job starts, with the
// reason in the log: nothing blocks in its open, no window, no frame.
TEST_F(ServiceCommands, AFileThatIsNoPlainFileIsRefusedWithoutBlocking) {
  Start();
  ASSERT_EQ(::mkfifo((dir / "pipe.bin").c_str(), 0600), 0);
  fs::create_directory(dir / "folder.bin");
  dev->ClearFrames();
  struct Case {
    std::string name;
    Command command;  // a write (open dialog) or a read (save dialog)
  };
  const Case cases[] = {{(dir / "pipe.bin").string(), &TFUpdate::Button6Click},
                        {(dir / "pipe.bin").string(), &TFUpdate::Button3Click},
                        {"/dev/null", &TFUpdate::Button6Click},
                        {(dir / "folder.bin").string(), &TFUpdate::Button3Click}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    choose = c.name;
    const std::string before = form->Memo1->Text();
    Run(c.command);
    EXPECT_FALSE(progress->Visible());
    EXPECT_EQ(form->Session().View().job, jobIdle);
    EXPECT_NE(form->Memo1->Text().find(c.name, before.size()), std::string::npos)
        << form->Memo1->Text();
  }
  ASSERT_FALSE(form->Busy());
  EXPECT_EQ(MemoryFrames(dev->Frames()), 0);
  EXPECT_EQ(fs::status(dir / "pipe.bin").type(), fs::file_type::fifo);
}

// Cancel: the job stops after the block in progress, the next tick closes the window and its
// file, which keeps the blocks read so far in address order.
TEST_F(ServiceCommands, CancelDuringAReadKeepsTheBlocksReadSoFar) {
  SimOptions paced;
  paced.paced = true;  // 896 blocks take about 20 s: far longer than the test waits
  Start(paced);
  const Bytes t0 = Pattern(0x1C000, 6);
  dev->SetMemory(0, 0x8000, t0);
  choose = (dir / "part.bin").string();
  Run(&TFUpdate::Button5Click);
  ASSERT_TRUE(Following());
  ASSERT_TRUE(Pump([this] { return dev->BlocksServed() >= 12; }));
  ASSERT_TRUE(HeldOpen(dir / "part.bin"));

  const size_t readSoFar = static_cast<size_t>(form->Session().View().blocks) * 128;
  progress->BitBtn1->Click();
  EXPECT_EQ(form->Session().View().job, jobIdle);
  ASSERT_TRUE(Finish());
  EXPECT_GT(progress->ProgressBar1->Position(), 0);
  EXPECT_LT(progress->ProgressBar1->Position(), 100);
  EXPECT_FALSE(HeldOpen(dir / "part.bin"));
  const Bytes got = ReadFile(dir / "part.bin");
  // The block on the wire when Cancel came may still have been completed.
  EXPECT_EQ(got.size(), static_cast<size_t>(form->Session().View().blocks) * 128);
  EXPECT_TRUE(got.size() == readSoFar || got.size() == readSoFar + 128) << got.size();
  EXPECT_GT(readSoFar, 0u);
  EXPECT_EQ(got, Slice(t0, 0, got.size()));
  // One line: where it stopped and what the file holds.
  const size_t blocks = got.size() / 128;
  char at[16];
  std::snprintf(at, sizeof at, "0x%05zX", 0x8000 + got.size());
  EXPECT_EQ(form->Memo1->Text(),
            "Read stopped at " + std::string(at) + " after " + std::to_string(blocks) +
                " of 896 blocks: " + (dir / "part.bin").string() +
                " holds the blocks read so far (" + std::to_string(got.size()) + " bytes)");
}

// A write ended early, by the progress window's Cancel or by "Stop the running job": one line
// with the address and blocks reached, and the device holds exactly what it says.
TEST_F(ServiceCommands, AWriteEndedEarlySaysWhatTheRegionHolds) {
  SimOptions paced;
  paced.paced = true;
  Start(paced);
  const Bytes image = Pattern(0x1C000, 9);
  const std::string file = File("big.sim", image);
  for (const bool byStop : {false, true}) {
    SCOPED_TRACE(byStop ? "stop" : "cancel");
    dev->SetMemory(0, 0x8000, Bytes(0x1C000, 0xFF));
    form->Memo1->Clear();
    choose = file;
    Run(&TFUpdate::Button6Click);
    ASSERT_TRUE(Following());
    const int served = dev->BlocksServed();
    ASSERT_TRUE(Pump([&] { return dev->BlocksServed() >= served + 6; }));
    if (byStop)
      Run(&TFUpdate::BitBtn1Click);
    else
      progress->BitBtn1->Click();
    ASSERT_TRUE(Finish());
    // Once the link is idle no block can come later.
    ASSERT_FALSE(form->Busy());
    const Bytes mem = Slice(dev->Memory(0), 0x8000, 0x1C000);
    const auto firstErased =
        std::find_if(mem.rbegin(), mem.rend(), [](uint8_t b) { return b != 0xFF; }).base() -
        mem.begin();
    const size_t held = (static_cast<size_t>(firstErased) + 127) / 128 * 128;
    ASSERT_GT(held, 0u);
    EXPECT_EQ(Slice(mem, 0, held), Slice(image, 0, held));
    EXPECT_EQ(Slice(mem, held, 0x1C000 - held), Bytes(0x1C000 - held, 0xFF));
    // The block on the wire at the end may have been stored without its acknowledgement.
    const auto line = [](size_t acked) {
      char last[16], at[16];
      std::snprintf(last, sizeof last, "0x%05zX", 0x8000 + acked - 1);
      std::snprintf(at, sizeof at, "0x%05zX", 0x8000 + acked);
      return "Write stopped at " + std::string(at) + " after " + std::to_string(acked / 128) +
             " of 896 blocks: the region is only partly written (the file's first " +
             std::to_string(acked) + " bytes at 0x08000 to " + last + ", perhaps the block at " +
             at + ", the rest as it was); write the file again";
    };
    const std::string said = form->Memo1->Text();
    EXPECT_TRUE(said == line(held) || said == line(held - 128)) << said << "\n" << line(held);
  }
}

// The window's read into a name that is a link (planted by another user in a folder others can
// write): the name becomes the job's own file, cancelled or not, and the file the link led to
// keeps its bytes.
TEST_F(ServiceCommands, AReadIntoALinkReplacesTheLinkAndKeepsWhatItLedTo) {
  SimOptions paced;
  paced.paced = true;
  Start(paced);
  const Bytes t0 = Pattern(0x1C000, 7);
  dev->SetMemory(0, 0x8000, t0);
  const Bytes theirs = Pattern(500, 3);
  File("theirs.bin", theirs);
  fs::create_symlink(dir / "theirs.bin", dir / "planted.bin");
  choose = (dir / "planted.bin").string();
  Run(&TFUpdate::Button5Click);
  ASSERT_TRUE(Following());
  ASSERT_TRUE(Pump([this] { return dev->BlocksServed() >= 8; }));
  progress->BitBtn1->Click();
  ASSERT_TRUE(Finish());
  EXPECT_FALSE(fs::is_symlink(dir / "planted.bin"));
  const Bytes got = ReadFile(dir / "planted.bin");
  EXPECT_EQ(got.size(), static_cast<size_t>(form->Session().View().blocks) * 128);
  EXPECT_GT(got.size(), 0u);
  EXPECT_EQ(got, Slice(t0, 0, got.size()));
  EXPECT_EQ(ReadFile(dir / "theirs.bin"), theirs);
}

// The frame's close button: the job ends at once; the timer stops itself on its next tick.
TEST_F(ServiceCommands, ClosingTheWindowEndsTheJobAtOnce) {
  SimOptions paced;
  paced.paced = true;
  Start(paced);
  choose = (dir / "t1.bin").string();
  Run(&TFUpdate::Button3Click);
  ASSERT_TRUE(Pump([this] { return dev->BlocksServed() >= 8; }));

  tkqt::Widget(progress->Form())->windowHandle()->close();
  const int blocks = dev->BlocksServed();
  const uintmax_t size = fs::file_size(dir / "t1.bin");
  EXPECT_FALSE(progress->Visible());
  EXPECT_EQ(form->Session().View().job, jobIdle);
  EXPECT_FALSE(form->Session().View().fileOpen);
  EXPECT_FALSE(HeldOpen(dir / "t1.bin"));
  EXPECT_TRUE(progress->Timer1->Enabled());
  EXPECT_TRUE(Pump([this] { return !progress->Timer1->Enabled(); }, kSoonMs));

  // Once the link is closed the worker's thread has ended: nothing can come after this.
  form->Button15Click(form.get());
  ASSERT_FALSE(form->Session().LinkUp());
  EXPECT_LE(dev->BlocksServed(), blocks + 1);  // at most the block that was on the wire
  EXPECT_EQ(fs::file_size(dir / "t1.bin"), size);
}

// Another command while a job runs is refused with one line: no check, no dialog, no frame; the
// job and its window go on. The header query sends nothing meanwhile; "Stop the running job"
// ends it.
TEST_F(ServiceCommands, CommandsWhileAJobRunsAreRefusedWithOneLineEach) {
  SimOptions paced;
  paced.paced = true;
  Start(paced);
  dev->ClearFrames();
  Run(&TFUpdate::Button4Click);  // idle: the query goes out (and its reply comes) at once
  EXPECT_EQ(Count(dev->Frames(), kHeaderQuery), 1);

  choose = (dir / "first.bin").string();
  Run(&TFUpdate::Button5Click);
  ASSERT_TRUE(Pump([this] { return dev->BlocksServed() >= 4; }));
  const std::string other = File("other.bin", Pattern(300, 1));
  const int dialogsBefore = dialogs;
  dev->ClearFrames();
  for (const Named& n : kChecked) {
    if (std::string(n.name) == "BitBtn1Click") continue;
    SCOPED_TRACE(n.name);
    form->Memo1->Clear();
    choose = other;
    Run(n.command);
    EXPECT_EQ(LogLines(), 1);
    EXPECT_TRUE(QString::fromStdString(form->Memo1->Text()).contains("a single job is running"));
    EXPECT_EQ(form->Session().View().job, jobRead);
    EXPECT_TRUE(Following());
  }
  form->Memo1->Clear();
  Run(&TFUpdate::Button4Click);
  EXPECT_EQ(LogLines(), 1);
  EXPECT_EQ(dialogs, dialogsBefore);
  EXPECT_TRUE(boxes.isEmpty());
  const int32_t at = form->Session().View().blocks;
  ASSERT_TRUE(Pump([&] { return form->Session().View().blocks > at + 2; }));
  EXPECT_EQ(Count(dev->Frames(), kHeaderQuery), 0);
  EXPECT_EQ(MemoryFrames(dev->Frames()), 0);

  Run(&TFUpdate::BitBtn1Click);
  ASSERT_TRUE(Finish());
  EXPECT_EQ(form->Session().View().job, jobIdle);
  EXPECT_FALSE(HeldOpen(dir / "first.bin"));
  const uintmax_t size = fs::file_size(dir / "first.bin");
  EXPECT_GT(size, 0u);
  EXPECT_LT(size, 0x1C000u);
  // The stop's line names the file and what it holds.
  const std::string line = form->Memo1->Text().substr(form->Memo1->Text().rfind('\n') + 1);
  EXPECT_EQ(line.rfind("Read stopped at ", 0), 0u) << line;
  EXPECT_NE(line.find(" of 896 blocks: " + (dir / "first.bin").string() +
                      " holds the blocks read so far (" + std::to_string(size) + " bytes)"),
            std::string::npos)
      << line;
}

// A protected device: every checked command shows the "Protection" warning, then the reason.
TEST_F(ServiceCommands, ProtectionWarningBoxAndNothingElse) {
  SimOptions locked;
  locked.protectWord = 0x12345678;
  Start(locked);
  const std::string file = File("in.bin", Pattern(300, 1));
  const QString warning =
      QString("%1|Protection|%2").arg(int(tk::TIcon::Warning)).arg(int(tk::TButtons::Ok));
  // After the box, one line says what it means.
  const std::string why =
      "the device's protection word (0x12345678) is neither 0 nor the product's marker: the "
      "device is protected, and this tool reads, writes and erases nothing on it (nothing was "
      "changed); use a device that is not protected";
  for (const Named& n : kChecked) {
    SCOPED_TRACE(n.name);
    boxes.clear();
    form->Memo1->Clear();
    choose = file;
    Run(n.command);
    EXPECT_EQ(boxes, QStringList{warning});
    EXPECT_EQ(form->Memo1->Text(), why);
    EXPECT_FALSE(progress->Visible());
    EXPECT_FALSE(form->FProtectOK);
  }
  EXPECT_EQ(dialogs, 0);
  ASSERT_FALSE(form->Busy());  // nothing started that could send later
  EXPECT_EQ(MemoryFrames(dev->Frames()), 0);
  // The query and the link start run no check.
  boxes.clear();
  Run(&TFUpdate::Button4Click);
  EXPECT_TRUE(boxes.isEmpty());
}

TEST_F(ServiceCommands, WithoutALinkEachCommandAddsOneLineAndStartsNothing) {
  MakeForm();
  const Named all[] = {{"Button4Click", &TFUpdate::Button4Click}};
  std::vector<Named> commands(std::begin(kChecked), std::end(kChecked));
  commands.insert(commands.end(), std::begin(all), std::end(all));
  choose = (dir / "x.bin").string();
  for (const Named& n : commands) {
    SCOPED_TRACE(n.name);
    form->Memo1->Clear();
    Run(n.command);
    EXPECT_EQ(LogLines(), 1);
    EXPECT_TRUE(QString::fromStdString(form->Memo1->Text()).contains(kNoLinkHas));
  }
  EXPECT_EQ(dialogs, 0);
  EXPECT_TRUE(boxes.isEmpty());
  EXPECT_FALSE(progress->Visible());
  EXPECT_FALSE(form->Session().LinkUp());
}

TEST_F(ServiceCommands, StartTheLinkWithoutHandshake) {
  // An empty port list: the worker's port cannot open.
  MakeForm();
  FillPortList(*form->CB_ComPort, {});
  form->Button2Click(form.get());
  EXPECT_EQ(form->Label1->Text(), "Error in init");
  EXPECT_EQ(form->Memo1->Text(), kNoPortLine);  // and why
  ASSERT_TRUE(form->Session().LinkUp());
  EXPECT_FALSE(form->Session().PortOpen());
  // A worker without its port counts as no link.
  form->Memo1->Clear();
  form->Button5Click(form.get());
  EXPECT_EQ(LogLines(), 1);
  EXPECT_TRUE(QString::fromStdString(form->Memo1->Text()).contains("not open"));

  // A second start on a port the first worker holds: the first is closed, the second opens.
  SimOptions o;
  o.startInBoot = true;
  dev = std::make_unique<SimDevice>(o);
  dev->Start();
  FillPortList(*form->CB_ComPort, {dev->PortPath()});
  for (int i = 0; i < 2; ++i) {
    form->Button2Click(form.get());
    EXPECT_EQ(form->Label1->Text(), "Initialized") << i;
  }
}

TEST_F(ServiceCommands, ContextMenuReachesEachCommandAndOpensOnRightClick) {
  MakeForm();
  form->Show();
  QWidget* window = tkqt::Widget(form->Form());
  auto* menu = window->findChild<QMenu*>("ServiceMenu");
  ASSERT_NE(menu, nullptr);

  // Each entry reaches its command: without a link, one line each. Erase asks first.
  boxAnswer = tk::TAnswer::No;
  int entries = 0;
  for (QAction* a : menu->actions()) {
    if (a->isSeparator() || a->text().startsWith("Start the link")) continue;
    SCOPED_TRACE(a->text().toStdString());
    ++entries;
    form->Memo1->Clear();
    boxes.clear();
    a->trigger();
    const bool erase = a->text().startsWith("Erase");
    EXPECT_EQ(boxes.size(), erase ? 1 : 0);
    // The question of what cannot be undone has No as its default button.
    if (erase) {
      EXPECT_TRUE(boxes[0].endsWith(QString("|%1").arg(int(tk::TButtons::YesNoDefaultNo))));
    }
    EXPECT_EQ(form->Memo1->Text().empty(), erase);
    if (erase) {
      boxAnswer = tk::TAnswer::Yes;
      a->trigger();
      EXPECT_TRUE(QString::fromStdString(form->Memo1->Text()).contains(kNoLinkHas));
    }
  }
  EXPECT_EQ(entries, 9);

  // Right click on the window, and in the log (after its editing entries).
  QWidget* label = tkqt::Widget(*form->Label5);
  QContextMenuEvent onLabel(QContextMenuEvent::Mouse, QPoint(2, 2),
                            label->mapToGlobal(QPoint(2, 2)));
  QApplication::sendEvent(label, &onLabel);
  EXPECT_TRUE(Pump([menu] { return menu->isVisible(); }, kSoonMs));
  menu->close();
  auto* memo = qobject_cast<QPlainTextEdit*>(tkqt::Widget(*form->Memo1));
  ASSERT_NE(memo, nullptr);
  QContextMenuEvent inLog(QContextMenuEvent::Keyboard, QPoint(5, 5),
                          memo->viewport()->mapToGlobal(QPoint(5, 5)));
  QApplication::sendEvent(memo->viewport(), &inLog);
  QMenu* popup = nullptr;
  ASSERT_TRUE(Pump(
      [&] { return (popup = qobject_cast<QMenu*>(QApplication::activePopupWidget())); }, kSoonMs));
  EXPECT_NE(popup, menu);
  EXPECT_TRUE(popup->actions().contains(menu->actions().first()));
  EXPECT_TRUE(popup->actions().contains(menu->actions().last()));
  popup->close();
}

// The menu's entries in their order (a separator as ""), each on while the link is idle; while
// a single job runs only "Stop the running job" is on.
TEST_F(ServiceCommands, TheMenusEntriesAndWhichAreOnWhileAJobRuns) {
  SimOptions paced;
  paced.paced = true;
  Start(paced);
  auto* menu = tkqt::Widget(form->Form())->findChild<QMenu*>("ServiceMenu");
  ASSERT_NE(menu, nullptr);
  struct Seen {
    QStringList texts, on;
  };
  const auto look = [menu] {
    emit menu->aboutToShow();  // the entries are asked whether they are on as the menu opens
    Seen s;
    for (QAction* a : menu->actions()) {
      s.texts << (a->isSeparator() ? QString() : a->text());
      if (!a->isSeparator() && a->isEnabled()) s.on << a->text();
    }
    return s;
  };
  const QStringList texts = {"Start the link without handshake",
                             "",
                             "Read device memory to file...",
                             "Write file to device memory...",
                             "",
                             "Read target 1, first 64 KB, to file...",
                             "Read target 1, second 64 KB, to file...",
                             "Write file to target 1, first 64 KB...",
                             "Write file to target 1, second 64 KB...",
                             "Erase target 1...",
                             "",
                             "Stop the running job",
                             "Send the target 1 header query"};
  QStringList all = texts;
  all.removeAll(QString());
  const Seen idle = look();
  EXPECT_EQ(idle.texts, texts);
  EXPECT_EQ(idle.on, all);

  choose = (dir / "t1.bin").string();
  Run(&TFUpdate::Button3Click);
  ASSERT_TRUE(Following());
  EXPECT_EQ(look().on, QStringList{"Stop the running job"});
  Run(&TFUpdate::BitBtn1Click);
  ASSERT_TRUE(Finish());
  EXPECT_EQ(look().on, all);
}

// The erase question's own box: Enter answers No.
TEST_F(ServiceCommands, TheEraseQuestionsDefaultButtonIsNo) {
  TMessageBox::AnswerForTests = nullptr;  // the toolkit's own box
  MakeForm();
  form->Show();
  QString defaultText;
  QTimer::singleShot(0, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    if (box->defaultButton()) defaultText = box->defaultButton()->text();
    QTest::keyClick(box, Qt::Key_Return);
  });
  EXPECT_EQ(tk::ShowMessageBox(&form->Form(), tk::TIcon::Question, "Erase?",
                               tk::TButtons::YesNoDefaultNo),
            tk::TAnswer::No);
  EXPECT_EQ(defaultText.remove('&'), "No");
}

// A device that runs its application, reached by the link without handshake: the reason says
// so and gives the way. That way (Update Device, cancel, the link without handshake) leaves the
// device in its bootloader, where a read then succeeds.
TEST_F(ServiceCommands, TheWayToTheServiceJobsForADeviceInItsApplication) {
  dev = std::make_unique<SimDevice>(SimOptions{}, SimTransport::InProcess);
  dev->Start();
  const Bytes t0 = Pattern(0x1C000, 5);
  dev->SetMemory(0, 0x8000, t0);
  MakeForm();
  FillPortList(*form->CB_ComPort, {dev->PortPath()});
  form->Button2Click(form.get());
  ASSERT_EQ(form->Label1->Text(), "Initialized");
  choose = (dir / "r0.bin").string();
  Run(&TFUpdate::Button5Click);
  EXPECT_EQ(boxes.size(), 1);
  EXPECT_EQ(form->Memo1->Text(),
            "no bootloader answered on " + dev->PortPath() +
                ": the device most likely runs its application firmware, which a link without "
                "handshake does not order into its bootloader; press \"Update Device\", cancel "
                "the firmware dialog, then right-click and choose \"Start the link without "
                "handshake\"");
  EXPECT_EQ(dialogs, 0);
  EXPECT_FALSE(dev->InBoot());

  // Update Device, its dialog cancelled: no frame after the dialog, the device left in its
  // bootloader, the log empty.
  ASSERT_TRUE(Pump([this] { return !form->Busy(); }));
  size_t framesAtDialog = 0;
  choose.reset();
  TFileDialog::AnswerForTests = [&](const TFileDialog&) -> std::optional<std::string> {
    ++dialogs;
    framesAtDialog = dev->Frames().size();
    return std::nullopt;
  };
  form->Button14->Click();
  ASSERT_TRUE(Pump([this] { return !form->Busy(); }));
  ASSERT_EQ(dialogs, 1);
  EXPECT_EQ(dev->Frames().size(), framesAtDialog);
  EXPECT_TRUE(dev->InBoot());
  EXPECT_EQ(form->Label1->Text(), "Closed");
  EXPECT_TRUE(form->Memo1->Text().empty()) << form->Memo1->Text();
  EXPECT_FALSE(form->Session().LinkUp());

  TFileDialog::AnswerForTests = [this](const TFileDialog&) { return choose; };
  form->Button2Click(form.get());
  ASSERT_EQ(form->Label1->Text(), "Initialized");
  choose = (dir / "r0.bin").string();
  Run(&TFUpdate::Button5Click);
  ASSERT_TRUE(Following());
  ASSERT_TRUE(Finish());
  EXPECT_EQ(ReadFile(dir / "r0.bin"), t0);
  EXPECT_EQ(form->Memo1->Text(),
            "Read done: 896 blocks (114688 bytes) in " + (dir / "r0.bin").string());
}

// Closing the window with an idle link up: the window is gone as the close returns, the link
// still up; its close (the device's pauses, the worker's end) follows as the window goes, and
// frees the port. A window started meanwhile finds the port held and says so.
TEST_F(ServiceCommands, TheWindowGoesAtOnceAndTheLinkClosesAfterIt) {
  SimOptions o;
  o.startInBoot = true;
  dev = std::make_unique<SimDevice>(o);  // a real port: held, busy and freed as the system says
  dev->Start();
  MakeForm();
  FillPortList(*form->CB_ComPort, {dev->PortPath()});
  form->Button2Click(form.get());
  ASSERT_EQ(form->Label1->Text(), "Initialized");
  form->Show();
  ASSERT_TRUE(form->Form().Visible());
  form->Close();
  EXPECT_FALSE(form->Form().Visible());
  EXPECT_TRUE(form->Session().LinkUp()) << "the link's close ran before the window went";

  TFUpdate again;
  FillPortList(*again.CB_ComPort, {dev->PortPath()});
  again.Button2Click(&again);
  EXPECT_EQ(again.Label1->Text(), "Error in init");
  EXPECT_TRUE(QString::fromStdString(again.Memo1->Text()).contains("busy")) << again.Memo1->Text();

  form.reset();  // the program's end: the link closes
  TComm port;
  port.DeviceName = dev->PortPath();
  EXPECT_NO_THROW(port.Open()) << "the port was left held";
  port.Close();
}
