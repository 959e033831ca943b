// The fault matrix through the real window, offscreen: "Update Device", the firmware dialog
// answered with the case's image, the retry box answered No.
#include <optional>

#include "FaultMatrix.h"
#include "LogLines.h"
#include "app/AppRig.h"
#include "progress.h"

using enum TJobCode;
using enum TStartAnswer;

using namespace faults;

namespace {
struct WindowFaults : rig::Rig, ::testing::WithParamInterface<Case> {};

bool RunFailed(const std::string& last) { return last == kNotFound || last == kAfterRead; }

// The line after a case's failure text: parts it must hold (why, and where the fault struck).
// A case that fails without an entry here fails the test.
std::vector<std::string> ReasonParts(const std::string& name, const std::string& port) {
  const std::string blocks = "after " + std::to_string(kBlocksIntoPhase) + " of " +
                             std::to_string(kImageBlocks) + " blocks";
  const std::string at = Hex(kRegion0First + kBlocksIntoPhase * 128, 5);
  const std::vector<std::string> noBootloader = {"no bootloader answered on " + port,
                                                 "power-cycle the device"};
  if (name == "GarbageBeforeEveryReply" || name == "SilentDevice" ||
      name == "BootloaderAtWrongBaudRate")
    return noBootloader;
  if (name == "UnplugDuringWrite")
    return {"the write stopped at " + at + " " + blocks, "went away", "check the cable"};
  if (name == "UnplugDuringReadBack")
    return {"the read-back stopped at " + at + " " + blocks, "went away", "check the cable"};
  if (name == "ProtectionReplyDropped") return {"did not answer the protection read"};
  if (name == "ProtectedDevice") return {"protection word (0x12345678)", "protected"};
  if (name == "PortHeldByAnotherProgram") return {port, "busy"};
  if (name == "ImageMissing") return {"does not exist"};
  if (name == "ImageEmpty") return {"is empty"};
  if (name == "ImageLargerThanRegion0") return {"too large"};
  if (name == "ImageWithoutReadPermission") return {"Permission denied"};
  if (name == "ImageIsAFifo") return {"not a regular file"};
  if (name == "ImageIsAFolder") return {"is a folder"};
  if (name == "LastBlockNotStoredAndALateReadBackReply")
    return {"does not hold the image", "differs at offset"};
  return {};
}
}  // namespace

TEST_P(WindowFaults, InvariantsHold) {
  const Case& c = GetParam();
  Scene scene(c);
  std::optional<WithoutReadOverride> noOverride;
  if (c.image == Image::NoReadPermission) {
    noOverride.emplace(false);
    if (!noOverride->Unreadable(scene.ImagePath()))
      GTEST_SKIP() << "cannot make a file unreadable here";
  }
  form = std::make_unique<TFUpdate>();
  FillPortList(*form->CB_ComPort, {scene.Port()});
  choose = scene.ImagePath();
  if (c.act == Act::StopMidReadBack) form->Show();
  QStringList logAtBox;
  onAsked = [&] { logAtBox = rig::LogLines(*form); };

  const auto t0 = Clock::now();
  bool stopped = false, overran = false;
  rig::Watcher watch([&] {
    if (!form->Busy()) return;
    if (c.act == Act::StopMidReadBack && !stopped && scene.ReadBackUnderWay()) {
      stopped = true;
      form->Close();
    }
    // A run past its bound is ended the same way, so that the failure shows.
    if (!overran && Clock::now() - t0 > std::chrono::seconds(c.boundS)) {
      overran = true;
      form->Close();
    }
  });
  form->Button14->Click();
  ASSERT_TRUE(rig::Pump([this] { return Idle(); }));
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();

  const QStringList log = rig::LogLines(*form);
  // The run's last line; a failure is followed by one line: why, and what to do.
  const bool failed = c.windowLast != kSucces && c.act != Act::StopMidReadBack;
  const int at = log.lastIndexOf(QString::fromStdString(c.windowLast));
  EXPECT_EQ(at, log.size() - (failed ? 2 : 1)) << log.join('|').toStdString();
  if (failed && at >= 0) {
    const std::vector<std::string> parts = ReasonParts(c.name, scene.Port());
    EXPECT_FALSE(parts.empty()) << "no reason expected for " << c.name;
    const std::string why = log.last().toStdString();
    for (const std::string& part : parts) EXPECT_NE(why.find(part), std::string::npos) << why;
    // Said once, and without the command line's own hints.
    EXPECT_EQ(log.count(log.last()), 1) << log.join('|').toStdString();
    EXPECT_EQ(why.find("qxflash"), std::string::npos) << why;
  }
  EXPECT_EQ(asked.size(), RunFailed(c.windowLast) ? 1 : 0);
  // The box asks once the reason is in view; nothing comes after it.
  if (RunFailed(c.windowLast)) {
    EXPECT_EQ(logAtBox, log);
  }
  EXPECT_FALSE(overran);
  const bool claimed = log.contains(QString::fromStdString(kSucces));
  noOverride.reset();
  // The link stays up only after a failed protection check, until the program ends; otherwise
  // the port is free again while the window is still open.
  const bool linkStaysUp = c.windowLast == kProblem;
  EXPECT_EQ(form->Session().LinkUp(), linkStaysUp);
  if (linkStaysUp) form.reset();
  scene.ExpectInvariants({"window", claimed, false, seconds});
}

INSTANTIATE_TEST_SUITE_P(Matrix, WindowFaults, ::testing::ValuesIn(WindowCases()), CaseName);

// ---- faults of the window's own commands ----

namespace {
constexpr int kJobBoundMs = 60000;
const std::string kRunFrame = "0003F000410000";

struct WindowCommandFaults : rig::Rig {
  std::unique_ptr<TFprogress> progress;
  void SetUp() override {
    rig::Rig::SetUp();
    progress = std::make_unique<TFprogress>();
    progressWindow = progress.get();
  }
  void TearDown() override {
    rig::Rig::TearDown();
    progress.reset();
  }
  int LinesWith(const QString& part) const {
    int n = 0;
    for (const QString& line : rig::LogLines(*form)) n += line.contains(part) ? 1 : 0;
    return n;
  }
};
}  // namespace

// A service command picked while the update reads back: refused with one line; the update ends
// as it would have, the run request sent, region 0 holding the image alone.
TEST_F(WindowCommandFaults, ServiceCommandDuringTheReadBackIsRefused) {
  Start();
  const std::vector<uint8_t> bytes = rig::Pattern(12800, 3);
  choose = Image(bytes);
  const std::string other = Image(rig::Pattern(4480, 9), "other.sim");
  bool picked = false;
  onChosen = [&] {
    if (dialogs < 2) return;
    // The second file is chosen just as the read-back ends.
    rig::Pump([this] { return form->Session().View().job == TJobCode::jobIdle; }, kJobBoundMs);
    choose = other;
  };
  rig::Watcher watch([&] {
    const QStringList log = rig::LogLines(*form);
    if (!picked && !log.isEmpty() && log.last() == kLogReading && dev->BlocksServed() > 100) {
      picked = true;
      form->Button6Click(form.get());  // "Write file to device memory..."
    }
  });
  PressAndFinish();
  ASSERT_TRUE(rig::Pump([&] { return !progress->Visible(); }, kJobBoundMs));

  ASSERT_TRUE(picked);
  EXPECT_EQ(dialogs, 1) << "the command's dialog was shown during the update";
  EXPECT_TRUE(DeviceImage(bytes.size()) == bytes) << "region 0 holds more than the image";
  const std::vector<std::string> frames = dev->Frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back(), kRunFrame);
  const QStringList log = rig::LogLines(*form);
  EXPECT_EQ(log.last(), kLogUpdated);
  EXPECT_EQ(log.size(), 8) << log.join('|').toStdString();  // the run's 7 lines and the refusal
}

// "Update Device" while a write to target 1 runs: one line, and the job goes on to its end.
TEST_F(WindowCommandFaults, UpdateDeviceDuringAServiceJobIsRefused) {
  SimOptions o;
  o.startInBoot = true;
  o.paced = true;
  Start(o);
  form->Button2Click(form.get());
  ASSERT_TRUE(form->Session().LinkUp());
  const std::vector<uint8_t> bytes = rig::Pattern(100 * 128, 5);
  choose = Image(bytes, "t1.bin");
  form->Button7Click(form.get());  // write target 1, first 64 KB
  ASSERT_TRUE(progress->Visible());
  ASSERT_TRUE(rig::Pump([&] { return dev->BlocksServed() >= 40; }, kJobBoundMs));
  choose.reset();  // a firmware dialog, should one come, is cancelled
  form->Memo1->Clear();
  form->Button14->Click();
  EXPECT_EQ(rig::LogLines(*form).size(), 1) << rig::LogLines(*form).join('|').toStdString();
  EXPECT_EQ(dialogs, 1);

  ASSERT_TRUE(rig::Pump([&] { return !progress->Visible(); }, kJobBoundMs));
  const std::vector<uint8_t> mem = dev->Memory(1);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), mem.begin())) << "the region is half written";
  EXPECT_TRUE(form->Session().LinkUp());
  EXPECT_EQ(form->Label1->Text(), "Initialized");
}

// A single job that ends before its last block says so in the log, with the address and why.
struct EarlyEnd {
  const char* name;
  SimOptions sim;
  bool read;
  const char* says;  // part of the line
};
void PrintTo(const EarlyEnd& e, std::ostream* os) { *os << e.name; }
struct JobEndsEarly : WindowCommandFaults, ::testing::WithParamInterface<EarlyEnd> {};

TEST_P(JobEndsEarly, OneLineWithTheAddressAndTheCause) {
  SimOptions o = GetParam().sim;
  o.startInBoot = true;
  Start(o);
  form->Button2Click(form.get());
  ASSERT_TRUE(form->Session().LinkUp());
  choose =
      GetParam().read ? (dir.path / "t1.bin").string() : Image(rig::Pattern(40 * 128, 7), "t1.bin");
  form->Memo1->Clear();
  if (GetParam().read)
    form->Button3Click(form.get());
  else
    form->Button7Click(form.get());
  ASSERT_TRUE(progress->Visible());
  ASSERT_TRUE(rig::Pump([&] { return !progress->Visible(); }, kJobBoundMs));
  const QStringList log = rig::LogLines(*form);
  ASSERT_EQ(log.size(), 1) << log.join('|').toStdString();
  EXPECT_TRUE(log[0].contains("0x0")) << log[0].toStdString();
  EXPECT_TRUE(log[0].contains(GetParam().says)) << log[0].toStdString();
}

SimOptions NakAll() {
  SimOptions o;
  o.nakEvery = 1;
  return o;
}
SimOptions UnplugAfter(int blocks) {
  SimOptions o;
  o.unplugAfterBlocks = blocks;
  return o;
}
INSTANTIATE_TEST_SUITE_P(Causes, JobEndsEarly,
                         ::testing::Values(EarlyEnd{"RetryBound", NakAll(), false, "tries"},
                                           EarlyEnd{"PortGone", UnplugAfter(6), true,
                                                    "stopped at"}),
                         [](const auto& info) { return std::string(info.param.name); });
