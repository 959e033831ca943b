// "Update Device" up to the firmware dialog: bringing the analyzer into its bootloader and
// starting the link, against the simulated device.
#include <QLabel>

#include "AppRig.h"

using namespace rig;

namespace {
const std::string kStatus = "READSTATUS";
const std::string kGoToBoot = "GO_TO_BOOT";
const std::string kBootVersion = "00000000500000";

bool ControlsEnabled(const TFUpdate& f) {
  return f.Button14->Enabled() && f.CB_ComPort->Enabled() && f.Btn_Update_ComList->Enabled();
}

struct HandshakeCase {
  const char* name;
  SimOptions sim;
  bool goToBootSent;  // the firmware's status reply was taken
  bool linkStarted;   // the bootloader's reply was taken
};

SimOptions InBoot(SimOptions o = {}) {
  o.startInBoot = true;
  return o;
}
SimOptions Latency(int ms, SimOptions o = {}) {
  o.replyLatencyMs = ms;
  return o;
}
SimOptions Garbage(const std::string& bytes, SimOptions o = {}) {
  o.garbageBefore = bytes;
  return o;
}

struct Handshake : Rig, ::testing::WithParamInterface<HandshakeCase> {};
}  // namespace

// Cancelling the dialog closes the link again: the whole life of a link without an update.
TEST_P(Handshake, BootloaderReachedOrNot) {
  const HandshakeCase& c = GetParam();
  Start(c.sim);
  form->Memo1->Append("left from before");
  bool linkUpAtDialog = false;
  std::string labelAtDialog, diagnosticsAtDialog;
  onChosen = [&] {
    linkUpAtDialog = form->Session().PortOpen();
    labelAtDialog = form->Label1->Text();
    form->Timer1Timer(form->Timer1);
    diagnosticsAtDialog = form->Label3->Text();
  };
  PressAndFinish();

  const std::vector<std::string> frames = dev->Frames();
  EXPECT_EQ(Count(frames, kGoToBoot), c.goToBootSent ? 1 : 0);
  if (!c.sim.startInBoot) {
    EXPECT_EQ(Count(frames, kStatus), 1);
  }
  EXPECT_FALSE(form->Session().LinkUp());
  EXPECT_TRUE(ControlsEnabled(*form));
  if (c.linkStarted) {
    EXPECT_EQ(Count(frames, kBootVersion), 1);
    ASSERT_EQ(dialogs, 1);
    EXPECT_TRUE(linkUpAtDialog);
    EXPECT_EQ(labelAtDialog, "Initialized");
    EXPECT_EQ(diagnosticsAtDialog, "0  0  0");
    EXPECT_EQ(dialogDir, QApplication::applicationDirPath().toStdString());
    EXPECT_EQ(dialogFilter, "Firmware for QX40528 (*.sim)|*.sim");
    EXPECT_EQ(form->Label1->Text(), "Closed");
    EXPECT_EQ(LogLines(*form), QStringList{});
  } else {
    EXPECT_EQ(dialogs, 0);
    EXPECT_EQ(form->Label1->Text(), "----");
    EXPECT_EQ(form->Label3->Text(), "----");
    EXPECT_EQ(LogLines(*form), QStringList{"Error Hardware not in BOOT"});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Replies, Handshake,
    ::testing::Values(
        HandshakeCase{"ApplicationFirmware", {}, true, true},
        HandshakeCase{"AlreadyInBootloader", InBoot(), false, true},
        // Later than 150 ms counts as no reply: the firmware is not ordered into its bootloader.
        HandshakeCase{"StatusReplyLate", Latency(300), false, false},
        HandshakeCase{"BootReplyLate", Latency(300, InBoot()), false, false},
        HandshakeCase{"StatusReplyAfterCR", Garbage("\r"), false, false},
        HandshakeCase{"BootReplyAfterCR", Garbage("\r", InBoot()), false, false},
        HandshakeCase{"ByteBeforeStatus", Garbage("x"), false, false},
        HandshakeCase{"ByteBeforeBootVersion", Garbage("x", InBoot()), false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Rig, EmptyPortListFailsToOpen) {
  Start();
  FillPortList(*form->CB_ComPort, {});
  form->Button14->Click();
  const QStringList log = LogLines(*form);
  ASSERT_EQ(log.size(), 2);
  EXPECT_EQ(log[0], "Error when try to open the COM Port.");
  EXPECT_TRUE(log[1].startsWith("No serial port /dev/")) << log[1].toStdString();
  EXPECT_FALSE(form->Session().LinkUp());
  EXPECT_EQ(dialogs, 0);
  EXPECT_EQ(form->Label1->Text(), "----");
  EXPECT_TRUE(ControlsEnabled(*form));
  EXPECT_TRUE(dev->Frames().empty());
}

// A link (another session's worker) that still holds the port keeps the handshake out; once it
// is gone the next attempt goes through, so the failed one left nothing open.
TEST_F(Rig, PortHeldByAnEarlierWorkerFailsToOpenUntilReleased) {
  Start(InBoot());
  TSessionObserver quiet;
  auto held = std::make_unique<TSession>(quiet);
  ASSERT_TRUE(held->StartLink(dev->PortPath()).Ok());

  form->Button14->Click();
  const QStringList log = LogLines(*form);
  ASSERT_EQ(log.size(), 2);
  EXPECT_EQ(log[0], "Error when try to open the COM Port.");
  EXPECT_TRUE(log[1].contains("another program holds it")) << log[1].toStdString();
  EXPECT_FALSE(form->Session().LinkUp());
  EXPECT_EQ(dialogs, 0);
  EXPECT_TRUE(dev->Frames().empty());
  EXPECT_TRUE(ControlsEnabled(*form));

  held->CloseLink();
  held.reset();
  PressAndFinish();
  EXPECT_EQ(dialogs, 1);
  EXPECT_EQ(form->Label1->Text(), "Closed");
  EXPECT_TRUE(LogLines(*form).isEmpty());
}
