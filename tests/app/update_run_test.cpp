// Whole updates driven through the real window against the simulated device: the log, the
// device's memory, the frames sent, the read-back file, the retry box and the link's end.
#include <QLabel>
#include <QProgressBar>
#include <QRegularExpression>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <set>

#include "AppRig.h"
#include "FakeUsb.h"
#include "Handshake.h"
#include "LogLines.h"
#include "QtToolkit.h"
#include "UpdateSequence.h"

using enum TJobCode;
using enum TStartAnswer;

using namespace rig;

namespace {
const QStringList kSuccessLog = {kLogProtection, kLogProtectionOk, kLogBlank,  kLogFirmware,
                                 kLogWriting,    kLogReading,      kLogUpdated};
const QString kRetry = "Do you want to try to program the board again?";
const QString kNoProtectionAnswer =
    "the device did not answer the protection read within 150 ms: check the cable, power-cycle "
    "the device and try again";

QString ProtectedLine(uint32_t word) {
  return QString::asprintf(
      "the device's protection word (0x%08X) does not allow an update: the device is protected",
      word);
}

bool ControlsEnabled(const TFUpdate& f) {
  return f.Button14->Enabled() && f.CB_ComPort->Enabled() && f.Btn_Update_ComList->Enabled();
}

int Blocks(size_t bytes) { return static_cast<int>((bytes + 127) / 128); }

int CountIf(const std::vector<std::string>& frames, bool (*pred)(const std::string&)) {
  return static_cast<int>(std::count_if(frames.begin(), frames.end(), pred));
}

bool IsReadBackName(const std::string& name) {
  static const QRegularExpression re("^USB[0-9]+\\.b79$");
  return re.match(QString::fromStdString(name)).hasMatch();
}

using Update = Rig;
}  // namespace

TEST_F(Update, SuccessfulUpdateWritesVerifiesStartsTheFirmwareAndClosesTheLink) {
  Start();
  const std::vector<uint8_t> bytes = Pattern(20000);  // not a whole number of blocks
  choose = Image(bytes);

  std::set<std::string> readBacks;
  std::set<int> bars;
  std::set<std::string> diagnostics, labelsDuringRun, barTexts;
  bool controlsOnDuringRun = false, pokedMidRun = false;
  Watcher watch([&] {
    if (!form->Busy()) return;
    if (!pokedMidRun && LogLines(*form).contains(kLogWriting)) {
      // Neither a second "Update Device" nor a second start enters the run on the stack.
      pokedMidRun = true;
      form->Button14Click(form->Button14);
      form->T_Avvio_AutoTimer(form->T_Avvio_Auto);
    }
    for (const std::string& n : dir.Names())
      if (n != "board.sim") readBacks.insert(n);
    bars.insert(form->PB1->Position());
    barTexts.insert(qobject_cast<QProgressBar*>(tkqt::Widget(*form->PB1))->text().toStdString());
    // Timer1 ticks once a second, longer than a small read-back takes against the unpaced
    // device: look at what its handler writes at every watch instead.
    form->Timer1Timer(form->Timer1);
    diagnostics.insert(form->Label3->Text());
    labelsDuringRun.insert(form->Label1->Text());
    controlsOnDuringRun = controlsOnDuringRun || ControlsEnabled(*form);
  });
  PressAndFinish();

  EXPECT_EQ(LogLines(*form), kSuccessLog);
  EXPECT_TRUE(asked.isEmpty());
  EXPECT_EQ(DeviceImage(bytes.size()), bytes);
  // The last block is filled up with zero bytes.
  const std::vector<uint8_t> mem = dev->Memory(0);
  const size_t end = 0x8000 + bytes.size();
  EXPECT_TRUE(std::all_of(mem.begin() + end, mem.begin() + 0x8000 + Blocks(bytes.size()) * 128,
                          [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(dev->ForeignWrites(), 0);

  const std::vector<std::string> frames = dev->Frames();
  EXPECT_EQ(Count(frames, kProtectFrame), 1);
  EXPECT_EQ(CountIf(frames, IsWriteFrame), Blocks(bytes.size()));
  EXPECT_EQ(CountIf(frames, IsReadFrame), Blocks(bytes.size()));
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back(), kRunFrame);
  EXPECT_FALSE(dev->InBoot()) << "the new firmware was not started";

  // The read-back file lay beside the image while the read ran, and is gone.
  ASSERT_EQ(readBacks.size(), 1u);
  EXPECT_TRUE(IsReadBackName(*readBacks.begin())) << *readBacks.begin();
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"board.sim"});

  EXPECT_EQ(form->PB1->Position(), 100);
  EXPECT_TRUE(std::any_of(bars.begin(), bars.end(), [](int v) { return v > 0 && v < 100; }));
  // The bar names its phase beside the percent.
  for (const char* phase : {"Write ", "Read-back "})
    EXPECT_TRUE(std::any_of(barTexts.begin(), barTexts.end(), [&](const std::string& t) {
      return t.starts_with(phase);
    })) << phase;
  EXPECT_EQ(qobject_cast<QProgressBar*>(tkqt::Widget(*form->PB1))->text().toStdString(),
            "Read-back 100%");
  const QRegularExpression write("^6  [1-9][0-9]*  0$"), read("^5  [1-9][0-9]*  0$");
  auto seen = [&](const QRegularExpression& re) {
    return std::any_of(diagnostics.begin(), diagnostics.end(), [&](const std::string& t) {
      return re.match(QString::fromStdString(t)).hasMatch();
    });
  };
  EXPECT_TRUE(seen(write));
  EXPECT_TRUE(seen(read));
  EXPECT_EQ(labelsDuringRun, std::set<std::string>{"Initialized"});
  EXPECT_FALSE(controlsOnDuringRun);
  EXPECT_TRUE(pokedMidRun);

  EXPECT_EQ(form->Label1->Text(), "Closed");
  EXPECT_FALSE(form->Session().LinkUp());
  EXPECT_TRUE(ControlsEnabled(*form));
  EXPECT_TRUE(form->FProtectOK);
}

// Words other than 0 and the marker stop the run with the link left up; the next "Update
// Device" closes that link first and starts over. The marker lets the update through.
TEST_F(Update, ProtectionWordDecidesAndALinkLeftUpIsClosedByTheNextAttempt) {
  Start();
  const std::vector<uint8_t> bytes = Pattern(1000, 7);
  choose = Image(bytes);
  int protectReads = 0;
  // Byte order matters (the marker reversed), and a blank device's word fails too.
  for (uint32_t word : {0x3CA5A53Cu, 0xFFFFFFFFu}) {
    SCOPED_TRACE(word);
    dev->SetProtectWord(word);
    PressAndFinish();
    ++protectReads;
    // Erased flash's word (0xFFFFFFFF) is a word read, not a read still under way.
    EXPECT_EQ(LogLines(*form),
              (QStringList{kLogProtection, kLogProtectionBad, ProtectedLine(word)}));
    EXPECT_TRUE(asked.isEmpty());
    EXPECT_FALSE(form->FProtectOK);
    ASSERT_TRUE(form->Session().LinkUp()) << "the link must stay up";
    EXPECT_TRUE(form->Session().PortOpen());
    EXPECT_EQ(form->Label1->Text(), "Initialized");
    EXPECT_EQ(Count(dev->Frames(), kProtectFrame), protectReads);
    EXPECT_EQ(CountIf(dev->Frames(), IsWriteFrame), 0);
    EXPECT_TRUE(ControlsEnabled(*form));
  }

  dev->SetProtectWord(ProtectMarker);
  PressAndFinish();
  EXPECT_EQ(LogLines(*form), kSuccessLog);
  EXPECT_EQ(DeviceImage(bytes.size()), bytes);
  EXPECT_FALSE(form->Session().LinkUp());
  EXPECT_EQ(form->Label1->Text(), "Closed");
}

// The word is judged 150 ms after its read started; a reply that has not all come by then fails
// the check even though the word it brings (0) would pass.
TEST_F(Update, ProtectionReadStillUnderWayAfter150MsFails) {
  SimOptions o;
  o.startInBoot = true;
  o.replyLatencyMs = 100;
  o.splitPieces = 2;  // "BOOT VER" comes whole in the first piece
  o.splitGapMs = 100;
  Start(o);
  choose = Image(Pattern(512));
  PressAndFinish();
  EXPECT_EQ(LogLines(*form), (QStringList{kLogProtection, kLogProtectionBad, kNoProtectionAnswer}));
  ASSERT_TRUE(form->Session().LinkUp());
  EXPECT_TRUE(Pump([this] { return form->Session().View().job == jobIdle; }, 5000));
  EXPECT_EQ(form->Session().View().protectWord, 0);
  EXPECT_FALSE(form->FProtectOK);
}

// Yes clears the log and runs again on the same link, with a new protection check.
TEST_F(Update, ImageDeletedAfterItWasChosenThenYesRunsAgain) {
  Start();
  const std::vector<uint8_t> bytes = Pattern(1500, 3);
  choose = Image(bytes);
  onChosen = [&] { fs::remove(*choose); };
  answers = {tk::TAnswer::Yes};
  QStringList logAtBox;
  int writesAtBox = -1;
  onAsked = [&] {
    logAtBox = LogLines(*form);
    writesAtBox = CountIf(dev->Frames(), IsWriteFrame) + CountIf(dev->Frames(), IsReadFrame);
    WriteFile(*choose, bytes);
  };
  PressAndFinish();

  // Why, before the box asks.
  EXPECT_EQ(logAtBox, (QStringList{kLogProtection, kLogProtectionOk, kLogBlank, kLogFirmware,
                                   kLogFileNotFound,
                                   QString::fromStdString("the firmware file " + *choose +
                                                          " does not exist: check the name")}));
  EXPECT_EQ(writesAtBox, 0);
  EXPECT_EQ(asked, QStringList{kRetry});
  EXPECT_EQ(LogLines(*form), kSuccessLog);
  EXPECT_EQ(Count(dev->Frames(), kProtectFrame), 2);
  EXPECT_EQ(DeviceImage(bytes.size()), bytes);
  EXPECT_EQ(form->Label1->Text(), "Closed");
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"board.sim"});
}

struct RefusedImage : Rig, ::testing::WithParamInterface<size_t> {};

// An empty image would read back the whole region and compare equal; an oversize one would
// run past region 0. Both are refused, never reported as success, and No closes the link.
TEST_P(RefusedImage, WriteAndReadRefusedThenNoClosesTheLink) {
  Start();
  choose = Image(Pattern(GetParam()));
  answers = {tk::TAnswer::No};
  bool linkUpAtBox = false;
  onAsked = [&] { linkUpAtBox = form->Session().LinkUp(); };
  PressAndFinish();

  const std::string why =
      GetParam() ? "firmware file is too large (114689 bytes; region 0 holds 114688 bytes): "
                 : "firmware file is empty: ";
  EXPECT_EQ(LogLines(*form), (QStringList{kLogProtection, kLogProtectionOk, kLogBlank, kLogFirmware,
                                          kLogWriteFailed, kLogReadFailed, kLogCompareFailed,
                                          QString::fromStdString(why + *choose)}));
  EXPECT_EQ(asked, QStringList{kRetry});
  EXPECT_TRUE(linkUpAtBox);
  const std::vector<std::string> frames = dev->Frames();
  EXPECT_EQ(CountIf(frames, IsWriteFrame), 0);
  EXPECT_EQ(CountIf(frames, IsReadFrame), 0);
  EXPECT_EQ(Count(frames, kRunFrame), 0);
  EXPECT_EQ(form->Label1->Text(), "Closed");
  EXPECT_FALSE(form->Session().LinkUp());
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"board.sim"});
  EXPECT_TRUE(ControlsEnabled(*form));
}

INSTANTIATE_TEST_SUITE_P(Sizes, RefusedImage, ::testing::Values(size_t{0}, size_t{0x1C000 + 1}),
                         [](const auto& info) { return info.param ? "Oversize" : "Empty"; });

struct ComparisonCase {
  const char* name;
  bool unplugMidWrite;  // else the device's memory changes between write and read-back
  const char* why;      // the start of the reason line
};
struct ComparisonFails : Rig, ::testing::WithParamInterface<ComparisonCase> {};

TEST_P(ComparisonFails, ErrorAfterReadAndTheBox) {
  const std::vector<uint8_t> bytes = Pattern(2048, 5);
  SimOptions o;
  if (GetParam().unplugMidWrite) o.unplugAfterBlocks = 4;  // read-back comes out short
  Start(o);
  choose = Image(bytes);
  answers = {tk::TAnswer::No};

  std::atomic<bool> stop{false};
  std::thread spoil;
  if (!GetParam().unplugMidWrite)
    spoil = std::thread([&] {
      // Inside the pause between the write's end and the read-back.
      while (!stop && CountIf(dev->Frames(), IsWriteFrame) < Blocks(bytes.size()))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (!stop) dev->SetMemory(0, 0x8000 + 1000, {static_cast<uint8_t>(~bytes[1000])});
    });
  PressAndFinish();
  stop = true;
  if (spoil.joinable()) spoil.join();

  const QStringList log = LogLines(*form);
  EXPECT_EQ(log.mid(0, 7), (QStringList{kLogProtection, kLogProtectionOk, kLogBlank, kLogFirmware,
                                        kLogWriting, kLogReading, kLogCompareFailed}));
  ASSERT_EQ(log.size(), 8) << log.join('|').toStdString();
  EXPECT_TRUE(log[7].startsWith(GetParam().why)) << log[7].toStdString();
  // The first fault is the reason: an unplugged device is no comparison's fault.
  EXPECT_EQ(log[7].contains("went away"), GetParam().unplugMidWrite) << log[7].toStdString();
  EXPECT_EQ(asked, QStringList{kRetry});
  EXPECT_EQ(Count(dev->Frames(), kRunFrame), 0);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"board.sim"});
  EXPECT_EQ(form->Label1->Text(), "Closed");
  EXPECT_FALSE(form->Session().LinkUp());
}

INSTANTIATE_TEST_SUITE_P(
    Causes, ComparisonFails,
    ::testing::Values(ComparisonCase{"MemoryDiffers", false,
                                     "the device does not hold the image: the read-back "
                                     "differs at offset 1000 (0x003E8); check the cable "
                                     "and run the update again"},
                      // 2048 bytes are 16 blocks; of the 4 the device served the
                      // first was the protection read.
                      ComparisonCase{"UnpluggedMidWrite", true,
                                     "the write stopped at 0x08180 after 3 of 16 blocks, "
                                     "the region is only partly written: "}),
    [](const auto& info) { return std::string(info.param.name); });

// Closing the main window during a run ends the program: the job stops, the run's wait leaves,
// the read-back file goes, the link is closed and its thread joined. SIGTERM and SIGHUP (the
// session's end, the terminal closed) close it the same way.
enum class TEnd { CloseButton, Terminate, Hangup };
struct EndCase {
  const char* name;
  TEnd end;
  bool duringRead;
};
struct ClosedMidRun : Rig, ::testing::WithParamInterface<EndCase> {};

TEST_P(ClosedMidRun, EndsTheProgramCleanly) {
  const EndCase& c = GetParam();
  const std::vector<uint8_t> bytes = Pattern(4096, 9);
  // Paced: a read-back reply is taken the moment it is whole, and the rest of an unpaced
  // read-back can end before a signal's close has come through the event loop (seen under TSan).
  SimOptions o;
  o.replyLatencyMs = 10;
  Start(o);
  choose = Image(bytes);
  form->Show();
  tk::CloseOnEndSignals(form->Form());
  // A signal closes the window a few ms after it was raised: counted from the close itself.
  size_t framesAtClose = 0;
  const std::function<void()> formClose = form->Form().OnClose;
  form->Form().OnClose = [&] {
    framesAtClose = dev->Frames().size();
    formClose();
  };

  bool closed = false, readBackAtClose = false, guardFired = false;
  const QString phase = c.duringRead ? kLogReading : kLogWriting;
  const int blocksBefore = (c.duringRead ? Blocks(bytes.size()) : 0) + 8;
  Watcher watch([&] {
    if (closed || LogLines(*form).value(LogLines(*form).size() - 1) != phase ||
        dev->BlocksServed() < blocksBefore)
      return;
    closed = true;
    readBackAtClose = dir.Names().size() > 1;
    switch (c.end) {
      case TEnd::CloseButton:
        form->Close();
        break;
      case TEnd::Terminate:
        ::raise(SIGTERM);
        break;
      case TEnd::Hangup:
        ::raise(SIGHUP);
        break;
    }
  });
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [&] {
    guardFired = true;
    QApplication::quit();
  });
  guard.start(kRunBoundMs);
  QTimer::singleShot(0, [this] { form->Button14->Click(); });
  QApplication::exec();

  ASSERT_TRUE(closed);
  EXPECT_FALSE(guardFired) << "the program did not end after its window closed";
  EXPECT_FALSE(form->Busy());
  EXPECT_FALSE(form->Session().LinkUp()) << "the link was left up";
  EXPECT_EQ(readBackAtClose, c.duringRead);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"board.sim"});
  EXPECT_TRUE(asked.isEmpty());
  const QStringList log = LogLines(*form);
  EXPECT_FALSE(log.contains(kLogUpdated));
  EXPECT_FALSE(log.contains(kLogCompareFailed));
  // At most the block under way when the job stopped; the link is closed, its thread joined:
  // nothing can come after.
  EXPECT_LE(dev->Frames().size(), framesAtClose + 1);
  EXPECT_EQ(Count(dev->Frames(), kRunFrame), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, ClosedMidRun,
    ::testing::Values(EndCase{"CloseButtonDuringWrite", TEnd::CloseButton, false},
                      EndCase{"CloseButtonDuringRead", TEnd::CloseButton, true},
                      EndCase{"TerminatedDuringWrite", TEnd::Terminate, false},
                      EndCase{"TerminatedDuringRead", TEnd::Terminate, true},
                      EndCase{"TerminalClosedDuringRead", TEnd::Hangup, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The display going away: Qt's X11 connection calls exit() from inside the loop, the run never
// resumes. Before the child is gone the job is stopped, the read-back file removed and the port
// freed; the device, on a pseudo-terminal of the parent's, sees nothing more.
struct DisplayGone : ::testing::TestWithParam<bool> {};

// The child leaves through exit() in the middle of everything, as the toolkit does: what the
// toolkit's libraries still hold then is no leak of the program's. LeakSanitizer asks this hook.
namespace {
std::atomic<bool> leavingMidRun{false};
}  // namespace
extern "C" int __lsan_is_turned_off() { return leavingMidRun.load() ? 1 : 0; }

TEST_P(DisplayGone, ExitMidRunLeavesNoFileAndFreesThePort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const bool duringRead = GetParam();
  // The child runs this test again from the start: it takes the parent's folder and device.
  const char* givenDir = std::getenv("QX_DISPLAY_GONE_DIR");
  const char* givenPort = std::getenv("QX_DISPLAY_GONE_PORT");
  std::optional<TempDir> own;
  std::unique_ptr<SimDevice> dev;
  if (!givenDir) {
    own.emplace();
    dev = std::make_unique<SimDevice>(SimOptions{});
    dev->Start();
    ::setenv("QX_DISPLAY_GONE_DIR", own->path.c_str(), 1);
    ::setenv("QX_DISPLAY_GONE_PORT", dev->PortPath().c_str(), 1);
  }
  const fs::path folder = givenDir ? fs::path(givenDir) : own->path;
  const std::string port = givenPort ? givenPort : dev->PortPath();
  const std::vector<uint8_t> bytes = Pattern(4096, 5);
  const fs::path image = folder / "board.sim";
  if (!givenDir) WriteFile(image, bytes);
  EXPECT_EXIT(
      {
        TFileDialog::AnswerForTests = [&](const TFileDialog&) -> std::optional<std::string> {
          return image.string();
        };
        auto form = std::make_unique<TFUpdate>();
        FillPortList(*form->CB_ComPort, {port});
        form->Show();
        const QString phase = duringRead ? kLogReading : kLogWriting;
        Watcher watch([&] {
          if (LogLines(*form).value(LogLines(*form).size() - 1) != phase) return;
          size_t files = 0;
          for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++files;
          if (files != (duringRead ? 2u : 1u)) return;
          leavingMidRun = true;
          std::exit(3);
        });
        QTimer::singleShot(0, [&] { form->Button14->Click(); });
        QTimer::singleShot(kRunBoundMs, [] { std::_Exit(4); });
        QApplication::exec();
        std::_Exit(5);
      },
      ::testing::ExitedWithCode(3), "");
  if (givenDir) return;
  ::unsetenv("QX_DISPLAY_GONE_DIR");
  ::unsetenv("QX_DISPLAY_GONE_PORT");

  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"board.sim"});
  const size_t frames = dev->Frames().size();
  EXPECT_EQ(Count(dev->Frames(), kRunFrame), 0);
  TComm comm;  // free again: the exclusive open succeeds
  comm.DeviceName = port;
  EXPECT_NO_THROW(comm.Open());
  comm.Close();
  EXPECT_EQ(dev->Frames().size(), frames);
}

INSTANTIATE_TEST_SUITE_P(Phases, DisplayGone, ::testing::Bool(), [](const auto& info) {
  return info.param ? "DuringRead" : "DuringWrite";
});

namespace {
struct BackCase {
  const char* name;
  int awayMs;
  const char* returnsAs;  // another name of the same device, or nullptr
};
void PrintTo(const BackCase& c, std::ostream* os) { *os << c.name; }
struct ComesBack : Rig, ::testing::WithParamInterface<BackCase> {};
}  // namespace

// A device that leaves the bus after the boot order and comes back (under its own name or
// another of the same device, found in the test's trees): the window waits for it, and the
// update ends as any other, with the image in the device and no line of its own in the log.
TEST_P(ComesBack, TheUpdateEndsAsAnyOther) {
  const BackCase& c = GetParam();
  const fs::path devDir = dir.path / "dev", sysDir = dir.path / "sys";
  fs::create_directories(devDir);
  qxtest::FakeUsbPort(sysDir, "ttyACM0", "W1", "2-1");
  if (c.returnsAs) qxtest::FakeUsbPort(sysDir, c.returnsAs, "W1", "2-1");
  SimOptions o;
  o.linkPath = (devDir / "ttyACM0").string();
  o.reenumerateMs = c.awayMs;
  if (c.returnsAs) o.returnLinkPath = (devDir / c.returnsAs).string();
  StartInTrees(o, devDir, sysDir);
  const std::vector<uint8_t> bytes = Pattern(3000, 7);
  choose = Image(bytes);

  PressAndFinish();
  EXPECT_EQ(dev->Departures(), 1);
  EXPECT_EQ(LogLines(*form), kSuccessLog);
  EXPECT_EQ(DeviceImage(bytes.size()), bytes);
  EXPECT_EQ(Count(dev->Frames(), kRunFrame), 1);
  EXPECT_EQ(form->Label1->Text(), "Closed");
  EXPECT_FALSE(form->Session().LinkUp());
}

INSTANTIATE_TEST_SUITE_P(Away, ComesBack,
                         ::testing::Values(BackCase{"Half", 500, nullptr},
                                           BackCase{"OneSecond", 1000, nullptr},
                                           BackCase{"ThreeSeconds", 3000, nullptr},
                                           BackCase{"AsAnotherName", 1000, "ttyACM1"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Away after the boot order for longer than the handshake waits: the port failure, then why.
TEST_F(Update, ADeviceNotBackAfterTheBootOrderSaysWhy) {
  const fs::path devDir = dir.path / "dev", sysDir = dir.path / "sys";
  fs::create_directories(devDir);
  fs::create_directories(sysDir);
  SimOptions o;
  o.linkPath = (devDir / "ttyACM0").string();
  o.reenumerateMs = kPortReturnMaxMs + 3000;
  StartInTrees(o, devDir, sysDir);
  choose = Image(Pattern(256));

  PressAndFinish();
  EXPECT_EQ(dialogs, 0);
  const QStringList log = LogLines(*form);
  ASSERT_EQ(log.size(), 2) << log.join('|').toStdString();
  EXPECT_EQ(log[0], kLogPortNotOpened);
  EXPECT_TRUE(log[1].startsWith(QString::fromStdString(
      "the device on " + dev->PortPath() + " did not come back within 5 s after the boot order")))
      << log[1].toStdString();
  EXPECT_FALSE(form->Session().LinkUp());
  EXPECT_TRUE(ControlsEnabled(*form));
}

namespace {
// Runs step() every few ms on a thread of its own while the window's update runs on this one.
class Beside {
 public:
  explicit Beside(std::function<void()> step)
      : thread_([this, step = std::move(step)] {
          while (!stop_.load()) {
            step();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  ~Beside() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};
}  // namespace

// A bootloader with a USB identity of its own at the device's place is the device: the window
// updates it as any other.
TEST_F(Update, ABootloaderWithItsOwnIdentityIsUpdated) {
  const fs::path devDir = dir.path / "dev", sysDir = dir.path / "sys";
  fs::create_directories(devDir);
  qxtest::FakeUsbPort(sysDir, "ttyACM0", "W1", "2-1");
  SimOptions o;
  o.linkPath = (devDir / "ttyACM0").string();
  o.reenumerateMs = 800;
  StartInTrees(o, devDir, sysDir);
  const std::vector<uint8_t> bytes = Pattern(3000, 7);
  choose = Image(bytes);
  std::atomic<bool> told{false};
  {
    Beside boot([&] {
      if (dev->Departures() < 1 || told.exchange(true)) return;
      qxtest::FakeUsbPort(sysDir, "ttyACM0", "BOOT-W1", "2-1");
    });
    PressAndFinish();
  }
  EXPECT_TRUE(told.load());
  EXPECT_EQ(LogLines(*form), kSuccessLog);
  EXPECT_EQ(DeviceImage(bytes.size()), bytes);
  EXPECT_EQ(Count(dev->Frames(), kRunFrame), 1);
}

// The device's name taken by another whose serial holds terminal controls: the reason in the
// log shows them harmless.
TEST_F(Update, AnotherDevicesWordsInTheReasonAreShownHarmless) {
  const fs::path devDir = dir.path / "dev", sysDir = dir.path / "sys";
  fs::create_directories(devDir);
  qxtest::FakeUsbPort(sysDir, "ttyACM0", "W1", "2-1");
  SimOptions o;
  o.linkPath = (devDir / "ttyACM0").string();
  o.staysAway = true;
  StartInTrees(o, devDir, sysDir);
  choose = Image(Pattern(256));
  std::unique_ptr<SimDevice> other;
  {
    Beside take([&] {
      if (other || dev->Departures() < 1) return;
      qxtest::FakeUsbPort(sysDir, "ttyACM0", "B\x1b]0;owned\x07\xc2\x9b", "2-5");
      SimOptions ob;
      ob.startInBoot = true;
      ob.linkPath = (devDir / "ttyACM0").string();
      other = std::make_unique<SimDevice>(ob);
      other->Start();
    });
    PressAndFinish();
  }
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->Frames().empty());
  const QStringList log = LogLines(*form);
  ASSERT_FALSE(log.empty());
  const std::string last = log.last().toStdString();
  EXPECT_NE(last.find("is now another device (serial B?]0;owned?" "?)"), std::string::npos) << last;
  EXPECT_EQ(last.find('\x1b'), std::string::npos);
  EXPECT_EQ(last.find('\x07'), std::string::npos);
}
