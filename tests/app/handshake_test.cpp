// "Update Device" up to the firmware dialog: bringing the analyzer into its bootloader and
// starting the link, against the simulated device.
#include <QDir>
#include <QLabel>
#include <QTimer>
#include <atomic>

#include "AppRig.h"
#include "LogLines.h"
#include "serial/LocalPort.h"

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

// The device behind a port whose opens after the handshake's two (3,000,000 then 115200 baud)
// never end by themselves, as a device server that takes a client but never sets its port up:
// they end only when told to give up. Or they fail at once, as a port another program took.
class TOpensHang : public TPortBackend {
 public:
  struct Shared {
    std::string device;
    std::atomic<int> opens{0};
    std::atomic<bool> hanging{false};
    std::atomic<bool> gaveUp{false};
    bool refuse = false;  // fail the later opens at once instead
  };
  explicit TOpensHang(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  void Open(const std::string&, TBaudRate rate) override {
    if (++shared_->opens > 2 && shared_->refuse)
      throw ECommError(ECommError::Kind::Busy, 0, "Port " + shared_->device + " is busy");
    if (shared_->opens > 2) {
      shared_->hanging = true;
      const auto bound = Clock::now() + std::chrono::milliseconds(kRunBoundMs);
      while (!(cancelled_ && cancelled_()) && Clock::now() < bound)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      shared_->hanging = false;
      shared_->gaveUp = true;
      throw ECommError(ECommError::Kind::Cancelled, 0, "the open was given up");
    }
    comm_.DeviceName = shared_->device;
    comm_.BaudRate = rate;
    comm_.Open();
  }
  void Close() override { comm_.Close(); }
  bool IsOpen() const override { return comm_.Enabled(); }
  int Write(const void* buf, int n) override { return comm_.Write(buf, n); }
  int Read(void* buf, int n) override { return comm_.Read(buf, n); }
  int InQueCount() override { return comm_.InQueCount(); }
  bool WaitForInput(int timeoutMs, int moreThan) override {
    return comm_.WaitForInput(timeoutMs, moreThan);
  }
  void PurgeIn() override { comm_.PurgeIn(); }
  void PurgeOut() override { comm_.PurgeOut(); }
  void SetDTR() override { comm_.SetDTR(); }
  void SetCancel(std::function<bool()> cancelled) override { cancelled_ = std::move(cancelled); }

 private:
  std::shared_ptr<Shared> shared_;
  std::function<bool()> cancelled_;
  TComm comm_;
};

struct HangingLink : Rig {
  const std::string name = "/qxhang/1";
  std::shared_ptr<TOpensHang::Shared> shared = std::make_shared<TOpensHang::Shared>();
  void Start(SimOptions o = {}) {
    Rig::Start(o);
    shared->device = dev->PortPath();
    RegisterLocalPort(name, [s = shared] { return std::make_unique<TOpensHang>(s); });
    FillPortList(*form->CB_ComPort, {name});
  }
  void TearDown() override {
    Rig::TearDown();
    UnregisterLocalPort(name);
  }
};
}  // namespace

// Cancelling the dialog closes the link again: the whole life of a link without an update.
TEST_P(Handshake, BootloaderReachedOrNot) {
  const HandshakeCase& c = GetParam();
  Start(c.sim);
  form->Memo1->Append("left from before");
  bool linkUpAtDialog = false, busyAtDialog = true, busyAtStart = false;
  std::string labelAtDialog, diagnosticsAtDialog;
  onChosen = [&] {
    linkUpAtDialog = form->Session().PortOpen();
    labelAtDialog = form->Label1->Text();
    form->Timer1Timer(form->Timer1);
    diagnosticsAtDialog = form->Label3->Text();
    busyAtDialog = tk::BusyCursorShown();
  };
  // Runs in the one turn the handler gives the window before the handshake blocks.
  QTimer::singleShot(0, [&] { busyAtStart = tk::BusyCursorShown(); });
  PressAndFinish();
  EXPECT_TRUE(busyAtStart);
  EXPECT_FALSE(tk::BusyCursorShown());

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
    EXPECT_FALSE(busyAtDialog);
    // The program's folder is /usr/bin once installed: the dialog starts at home.
    EXPECT_EQ(dialogDir, QDir::homePath().toStdString());
    EXPECT_EQ(dialogFilter, "Firmware for QX40528 (*.sim)|*.sim|All files (*)|*");
    EXPECT_EQ(form->Label1->Text(), "Closed");
    // The cancelled dialog leaves the device in its bootloader and the log empty.
    EXPECT_TRUE(LogLines(*form).isEmpty()) << LogLines(*form).join('|').toStdString();
    EXPECT_EQ(Count(frames, kRunFrame), 0);
    EXPECT_TRUE(dev->InBoot());
  } else {
    EXPECT_EQ(dialogs, 0);
    EXPECT_EQ(form->Label1->Text(), "----");
    EXPECT_EQ(form->Label3->Text(), "----");
    EXPECT_EQ(LogLines(*form),
              (QStringList{kLogNotInBoot,
                           QString::fromStdString("no bootloader answered on " + dev->PortPath() +
                                                  ": check that this is the analyzer's port, "
                                                  "power-cycle the device and try again")}));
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
  EXPECT_EQ(log[0], kLogPortNotOpened);
  EXPECT_EQ(log[1], kNoPortLine);
  EXPECT_FALSE(tk::BusyCursorShown());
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
  EXPECT_EQ(log[0], kLogPortNotOpened);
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

// The dialog starts where the last firmware chosen in this window came from.
TEST_F(Rig, TheDialogOpensInTheFolderOfTheLastFirmware) {
  Start();
  const fs::path sub = dir.path / "images";
  fs::create_directory(sub);
  choose = (sub / "board.sim").string();
  WriteFile(*choose, Pattern(256));
  PressAndFinish();
  ASSERT_EQ(LogLines(*form).value(LogLines(*form).size() - 1), kLogUpdated);
  EXPECT_EQ(dialogDir, QDir::homePath().toStdString());
  choose.reset();
  PressAndFinish();
  EXPECT_EQ(dialogDir, sub.string());
}

// The link's port is still opening when the window's wait for it ends: the failed init, with
// its reason; the chosen image then fails the protection check, and the link is closed at the
// run's end, its open given up, rather than left with a thread inside the open.
TEST_F(HangingLink, ALinkStillOpeningIsTheFailedInit) {
  Start(InBoot());
  choose = Image(Pattern(256));
  std::string labelAtDialog;
  QStringList logAtDialog;
  bool hangingAtDialog = false;
  onChosen = [&] {
    labelAtDialog = form->Label1->Text();
    logAtDialog = LogLines(*form);
    hangingAtDialog = shared->hanging;
  };
  PressAndFinish();

  ASSERT_EQ(dialogs, 1);
  EXPECT_TRUE(hangingAtDialog);
  EXPECT_EQ(labelAtDialog, "Error in init");
  ASSERT_EQ(logAtDialog.size(), 1);
  EXPECT_TRUE(logAtDialog[0].contains("was still opening")) << logAtDialog[0].toStdString();
  EXPECT_EQ(LogLines(*form), (QStringList{kLogProtection, kLogProtectionBad}));
  EXPECT_TRUE(asked.isEmpty());
  EXPECT_FALSE(form->Session().LinkUp());
  EXPECT_TRUE(shared->gaveUp);
  EXPECT_EQ(form->Label1->Text(), "Closed");
  EXPECT_TRUE(ControlsEnabled(*form));
  EXPECT_EQ(Count(dev->Frames(), kProtectFrame), 0);  // nothing reached the device on that link
}

// The link's port refused to open after the bootloader answered: the failed init says why once,
// and the run on that link, which stops at its protection check, adds no second line.
TEST_F(HangingLink, ALinkWhosePortDidNotOpenSaysWhyOnce) {
  shared->refuse = true;
  Start(InBoot());
  choose = Image(Pattern(256));
  QStringList logAtDialog;
  onChosen = [&] { logAtDialog = LogLines(*form); };
  PressAndFinish();

  ASSERT_EQ(dialogs, 1);
  EXPECT_EQ(form->Label1->Text(), "Error in init");
  EXPECT_EQ(
      logAtDialog,
      QStringList{QString::fromStdString("the bootloader link could not open the port: Port " +
                                         dev->PortPath() + " is busy")});
  EXPECT_EQ(LogLines(*form), (QStringList{kLogProtection, kLogProtectionBad}));
  EXPECT_TRUE(asked.isEmpty());
  EXPECT_EQ(Count(dev->Frames(), kProtectFrame), 0);
}

// A new handshake closes the link an earlier one left up; when it then fails, the label no
// longer claims a link.
TEST_F(Rig, AFailedHandshakeAfterALinkShowsItClosed) {
  Start(InBoot());
  form->Button2Click(form.get());  // a link without handshake, left up
  ASSERT_EQ(form->Label1->Text(), "Initialized");
  ASSERT_TRUE(form->Session().LinkUp());

  FillPortList(*form->CB_ComPort, {dir.path.string() + "/no-such-port"});
  form->Button14->Click();
  EXPECT_EQ(dialogs, 0);
  EXPECT_FALSE(form->Session().LinkUp());
  EXPECT_EQ(form->Label1->Text(), "Closed");
  EXPECT_EQ(LogLines(*form).value(0), kLogPortNotOpened);
}

// A file plainly not a raw image: the window asks, naming what it is, No the default. No is the
// cancelled dialog (nothing written, the device left in its bootloader); Yes writes it.
TEST_F(Rig, AFilePlainlyNotARawImageIsWrittenOnlyWhenTheUserSaysYes) {
  Start();
  std::vector<uint8_t> elf = {0x7F, 'E', 'L', 'F', 1, 1, 1, 0};
  const std::vector<uint8_t> rest = Pattern(248);
  elf.insert(elf.end(), rest.begin(), rest.end());
  choose = Image(elf, "app.elf");
  struct TAsked {
    tk::TIcon icon;
    std::string text;
    tk::TButtons buttons;
  };
  std::vector<TAsked> boxes;
  tk::TAnswer answer = tk::TAnswer::No;
  TMessageBox::AnswerForTests = [&](tk::TIcon icon, const std::string& text, tk::TButtons buttons) {
    boxes.push_back({icon, text, buttons});
    return answer;
  };

  PressAndFinish();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].icon, tk::TIcon::Warning);
  EXPECT_EQ(boxes[0].buttons, tk::TButtons::YesNoDefaultNo);
  for (const char* part : {"The firmware file ", "app.elf is an ELF file, not a raw image",
                           "objcopy -O binary", "Write it into the device anyway?"})
    EXPECT_NE(boxes[0].text.find(part), std::string::npos) << part << " in: " << boxes[0].text;
  EXPECT_TRUE(LogLines(*form).isEmpty()) << LogLines(*form).join('|').toStdString();
  EXPECT_EQ(form->Label1->Text(), "Closed");
  EXPECT_TRUE(dev->InBoot());
  EXPECT_EQ(DeviceImage(elf.size()), std::vector<uint8_t>(elf.size(), 0xFF));

  answer = tk::TAnswer::Yes;
  PressAndFinish();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(LogLines(*form).value(LogLines(*form).size() - 1), kLogUpdated);
  EXPECT_EQ(DeviceImage(elf.size()), elf);
}
