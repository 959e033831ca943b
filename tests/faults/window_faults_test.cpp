// The fault matrix through the real window, offscreen: "Update Device", the firmware dialog
// answered with the case's image, the retry box answered No.
#include <optional>

#include "FaultMatrix.h"
#include "app/AppRig.h"

using namespace faults;

namespace {
struct WindowFaults : rig::Rig, ::testing::WithParamInterface<Case> {};

bool RunFailed(const std::string& last) { return last == kNotFound || last == kAfterRead; }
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
  // The run's last line; a port failure is followed by what to do about it.
  const int at = log.lastIndexOf(QString::fromStdString(c.windowLast));
  EXPECT_EQ(at, log.size() - (c.windowLast == kPortError ? 2 : 1)) << log.join('|').toStdString();
  EXPECT_EQ(asked.size(), RunFailed(c.windowLast) ? 1 : 0);
  EXPECT_FALSE(overran);
  const bool claimed = log.contains(QString::fromStdString(kSucces));
  noOverride.reset();
  // The link stays up only after a failed protection check, until the program ends; otherwise
  // the port is free again while the window is still open.
  const bool linkStaysUp = c.windowLast == kProblem;
  EXPECT_EQ(ArmSer != nullptr, linkStaysUp);
  if (linkStaysUp) form.reset();
  scene.ExpectInvariants({"window", claimed, false, seconds});
}

INSTANTIATE_TEST_SUITE_P(Matrix, WindowFaults, ::testing::ValuesIn(WindowCases()), CaseName);
