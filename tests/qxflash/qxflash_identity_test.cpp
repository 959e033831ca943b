// A name is not the thing: USB gives a freed port name to whichever device enumerates next. The
// analyzer of a run is followed by its USB identity (fake sysfs beside the test's own /dev), a
// name that another device took is never spoken to, and the record names the device of the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "FakeUsb.h"
#include "HeldPort.h"
#include "LogLines.h"
#include "RunProgram.h"
#include "SimDevice.h"
#include "TestSupport.h"

using namespace qxtest;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {
constexpr uint32_t kRegion0 = 0x8000;
constexpr size_t kImageBytes = 2 * 128 + 9;

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

struct Identity : ::testing::Test {
  TempDir dir;
  const std::string dev = dir / "dev";
  const std::string sys = dir / "sys";
  const std::string record = dir / "record.jsonl";
  std::string image;
  void SetUp() override {
    fs::create_directories(dev);
    fs::create_directories(fs::path(sys) / "class" / "tty");
    image = dir / "fw.sim";
    PutFile(image, Pattern(kImageBytes, 9));
  }
  std::string Dev(const std::string& name) const { return dev + "/" + name; }
  // The analyzer A on ttyACM0, away ms after the boot order, back under returnsAs (or not).
  SimOptions A(int ms, const char* returnsAs) const {
    SimOptions o;
    o.linkPath = Dev("ttyACM0");
    o.reenumerateMs = ms;
    if (returnsAs) o.returnLinkPath = Dev(returnsAs);
    return o;
  }
  ProgramResult Qxflash(std::vector<std::string> args, const std::function<void()>& during) const {
    std::vector<std::string> all = std::move(args);
    all.insert(all.end(), {"--dev-root", dev, "--sys-root", sys, "--record", record});
    return RunProgram(QXFLASH_PATH, all, [&] {
      during();
      return 0;
    });
  }
  json LastRecord() const {
    std::istringstream in(Slurp(record));
    std::string line, last;
    while (std::getline(in, line)) last = line;
    return last.empty() ? json() : json::parse(last);
  }
};

// Once `when` holds: ttyACM0 becomes analyzer B (serial B2, in another socket), on the name A
// left. B is made on the test's thread between two looks of the tool.
struct Takeover {
  Identity& t;
  std::function<bool()> when;
  SimOptions bOptions;
  std::unique_ptr<SimDevice> b;
  void operator()() {
    if (b || !when()) return;
    FakeUsbPort(t.sys, "ttyACM0", "B2", "1-5");
    bOptions.linkPath = t.Dev("ttyACM0");
    b = std::make_unique<SimDevice>(bOptions);
    b->Start();
  }
};
}  // namespace

// A's name is taken by B while A is away after the boot order: B is never spoken to. A back
// under another name is updated there; A not back ends with a reason of its own, exit 3. The
// record names A either way.
TEST_F(Identity, NameTakenAfterTheBootOrder) {
  struct Case {
    const char* name;
    bool aComesBack;
  };
  for (const Case& c : {Case{"A back as ttyACM1", true}, Case{"A away for good", false}}) {
    SCOPED_TRACE(c.name);
    fs::remove(record);
    fs::remove_all(sys);
    FakeUsbPort(sys, "ttyACM0", "A1", "1-4");
    FakeUsbPort(sys, "ttyACM1", "A1", "1-4");
    SimOptions o = A(1500, "ttyACM1");
    o.staysAway = !c.aComesBack;
    SimDevice a(o);
    a.Start();
    SimOptions inBoot;
    inBoot.startInBoot = true;
    Takeover take{*this, [&] { return a.Departures() >= 1; }, inBoot, nullptr};
    const ProgramResult r = Qxflash({"update", image, "--port", Dev("ttyACM0")}, [&] { take(); });
    ASSERT_TRUE(take.b) << r.out << r.err;
    EXPECT_TRUE(take.b->Frames().empty()) << r.out << r.err;
    EXPECT_EQ(Slice(take.b->Memory(0), kRegion0, kImageBytes),
              std::vector<uint8_t>(kImageBytes, 0xFF));
    const json l = LastRecord();
    ASSERT_FALSE(l.is_null()) << r.out << r.err;
    EXPECT_EQ(l.at("usb").at("serial"), "A1");
    if (c.aComesBack) {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(Slice(a.Memory(0), kRegion0, kImageBytes), GetFile(image));
      EXPECT_NE(r.out.find("the device came back as ttyACM1"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find(kLogUpdated), r.out.rfind(kLogUpdated));
    } else {
      EXPECT_EQ(r.status, 3) << r.out << r.err;
      EXPECT_NE(r.err.find("ttyACM0 is now another device (serial B2); the analyzer (serial A1) "
                           "did not come back within 5 s after the boot order"),
                std::string::npos)
          << r.err;
      EXPECT_EQ(r.out.find(kLogUpdated), std::string::npos) << r.out;
      EXPECT_EQ(l.at("reason").at("kind"), "AnotherDevice");
    }
  }
}

// The same swap at the run request, A's new firmware silent: the run check never asks B, the
// run ends NotRunning-like with exit 9 and the reason names both devices.
TEST_F(Identity, NameTakenAfterTheRunRequest) {
  FakeUsbPort(sys, "ttyACM0", "A1", "1-4");
  SimOptions o = A(500, nullptr);
  o.reenumerateOnRun = true;
  o.runNeverAnswers = true;
  SimDevice a(o);
  a.Start();
  Takeover take{*this, [&] { return a.Departures() >= 2; }, SimOptions{}, nullptr};
  const ProgramResult r = Qxflash({"update", image, "--port", Dev("ttyACM0")}, [&] { take(); });
  ASSERT_TRUE(take.b) << r.out << r.err;
  EXPECT_TRUE(take.b->Frames().empty()) << r.out << r.err;
  EXPECT_EQ(Slice(a.Memory(0), kRegion0, kImageBytes), GetFile(image));
  EXPECT_EQ(r.status, 9) << r.out << r.err;
  EXPECT_NE(r.err.find("ttyACM0 is now another device (serial B2); the analyzer (serial A1) did "
                       "not come back within 5 s after the run request"),
            std::string::npos)
      << r.err;
  const json l = LastRecord();
  ASSERT_FALSE(l.is_null());
  EXPECT_EQ(l.at("usb").at("serial"), "A1");
  EXPECT_EQ(l.at("reason").at("kind"), "AnotherDevice");
  EXPECT_TRUE(l.at("firmware_after").is_null());
}

// Back for 0.2 s, gone 1 s, back for good: the wait goes on until the port stays, and the update
// ends with the image in the device.
TEST_F(Identity, FlappingPortIsWaitedForUntilItStays) {
  FakeUsbPort(sys, "ttyACM0", "A1", "1-4");
  SimOptions o = A(500, nullptr);
  o.flapBackMs = 200;
  o.flapGoneMs = 1000;
  SimDevice a(o);
  a.Start();
  const ProgramResult r = Qxflash({"update", image, "--port", Dev("ttyACM0")}, [] {});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Slice(a.Memory(0), kRegion0, kImageBytes), GetFile(image));
}

// Two names of one device (a by-id link beside its port, the same node by another path) are
// one port: refused with one line before anything is sent.
TEST_F(Identity, NamesOfOneDeviceGivenTwiceAreRefused) {
  FakeUsbPort(sys, "ttyACM0", "A1", "1-4");
  SimOptions o;
  o.linkPath = Dev("ttyACM0");
  SimDevice a(o);
  a.Start();
  fs::create_directories(fs::path(dev) / "serial" / "by-id");
  const std::string byId = dev + "/serial/by-id/usb-QX_Analyzer_A1-if00";
  fs::create_symlink("../../ttyACM0", byId);
  for (const std::string& second : {byId, dev + "/./ttyACM0"})
    for (const char* command : {"update", "watch"}) {
      SCOPED_TRACE(second + " " + command);
      const ProgramResult r =
          RunProgram(QXFLASH_PATH, {command, image, "--port", Dev("ttyACM0"), "--port", second,
                                    "--dev-root", dev, "--sys-root", sys});
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_EQ(Count(r.err, "\n"), 1) << r.err;
      EXPECT_NE(r.err.find("are names of one device"), std::string::npos) << r.err;
    }
  EXPECT_TRUE(a.Frames().empty());
}

// Several --port: A and B leave after the boot order and come back under each other's names.
// Each session follows its own device; both are written once, nothing is busy.
TEST_F(Identity, SwappedNamesWithSeveralPorts) {
  FakeUsbPort(sys, "ttyACM0", "A1", "1-4");
  FakeUsbPort(sys, "ttyACM1", "B2", "1-5");
  SimOptions oa = A(1500, "ttyACM1");
  SimOptions ob;
  ob.linkPath = Dev("ttyACM1");
  ob.reenumerateMs = 1500;
  ob.returnLinkPath = Dev("ttyACM0");
  SimDevice a(oa), b(ob);
  a.Start();
  b.Start();
  bool swapped = false;
  const ProgramResult r =
      Qxflash({"update", image, "--port", Dev("ttyACM0"), "--port", Dev("ttyACM1")}, [&] {
        if (swapped || a.Departures() < 1 || b.Departures() < 1) return;
        swapped = true;
        FakeUsbPort(sys, "ttyACM0", "B2", "1-5");
        FakeUsbPort(sys, "ttyACM1", "A1", "1-4");
      });
  EXPECT_TRUE(swapped);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (SimDevice* s : {&a, &b}) {
    EXPECT_EQ(Slice(s->Memory(0), kRegion0, kImageBytes), GetFile(image));
    const std::vector<std::string> f = s->Frames();
    EXPECT_EQ(std::count(f.begin(), f.end(), "0003F000410000"), 1);  // one run request each
  }
  EXPECT_EQ(r.err.find("busy"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("FAILED"), std::string::npos) << r.out;
}

namespace {
int RunRequests(const SimDevice& s) {
  const std::vector<std::string> f = s.Frames();
  return static_cast<int>(std::count(f.begin(), f.end(), "0003F000410000"));
}

struct Station : Identity {
  // The station on the test's folders until done() holds (then Ctrl-C), step() asked meanwhile.
  ProgramResult Watch(std::vector<std::string> args, const std::function<void()>& step,
                      const std::function<bool()>& done) const {
    std::vector<std::string> all{"watch", image, "--poll-ms", "50", "--settle", "1"};
    all.insert(all.end(), args.begin(), args.end());
    all.insert(all.end(), {"--dev-root", dev, "--sys-root", sys});
    const auto start = Clock::now();
    bool sent = false;
    return RunProgram(QXFLASH_PATH, all, [&] {
      if (sent) return 0;
      step();
      if (!done() && Clock::now() - start < kHangLimit) return 0;
      sent = true;
      return SIGINT;
    });
  }
};
}  // namespace

// Two analyzers come back under each other's names: one session each, each device written
// once, no false failure. A new analyzer on the name a device under update left is a plug of its
// own and updated at once.
TEST_F(Station, SwappedNamesAndANewDeviceOnAFreedName) {
  struct Case {
    const char* name;
    bool swap;  // else C takes A's name while A is away
  };
  for (const Case& c : {Case{"swapped names", true}, Case{"new device on a freed name", false}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(sys);
    FakeUsbPort(sys, "ttyACM0", "A1", "1-2");
    FakeUsbPort(sys, "ttyACM1", c.swap ? "B2" : "A1", c.swap ? "1-3" : "1-2");
    SimDevice a(A(1500, "ttyACM1"));
    SimOptions ob;
    ob.linkPath = Dev("ttyACM1");
    ob.reenumerateMs = 1500;
    ob.returnLinkPath = Dev("ttyACM0");
    std::unique_ptr<SimDevice> b;
    a.Start();
    if (c.swap) {
      b = std::make_unique<SimDevice>(ob);
      b->Start();
    }
    bool changed = false;
    std::unique_ptr<SimDevice> newcomer;
    Clock::time_point bothAt{};
    fs::remove(record);
    const ProgramResult r = Watch(
        {"--record", record},
        [&] {
          if (changed || a.Departures() < 1 || (b && b->Departures() < 1)) return;
          changed = true;
          if (c.swap) {
            FakeUsbPort(sys, "ttyACM0", "B2", "1-3");
            FakeUsbPort(sys, "ttyACM1", "A1", "1-2");
          } else {
            FakeUsbPort(sys, "ttyACM0", "C3", "1-5");
            SimOptions oc;
            oc.linkPath = Dev("ttyACM0");
            newcomer = std::make_unique<SimDevice>(oc);
            newcomer->Start();
          }
        },
        [&] {
          // Both recorded; then a while longer, in which a second session would have begun.
          const std::string text = Slurp(record);
          if (std::count(text.begin(), text.end(), '\n') < 2) return false;
          if (bothAt == Clock::time_point{}) bothAt = Clock::now();
          return Clock::now() - bothAt > std::chrono::milliseconds(2000);
        });
    SimDevice* other = c.swap ? b.get() : newcomer.get();
    ASSERT_TRUE(other) << r.out << r.err;
    EXPECT_EQ(r.status, 130) << r.out << r.err;
    EXPECT_EQ(RunRequests(a), 1) << r.out;
    EXPECT_EQ(RunRequests(*other), 1) << r.out;
    for (SimDevice* s : {&a, other})
      EXPECT_EQ(Slice(s->Memory(0), kRegion0, kImageBytes), GetFile(image));
    EXPECT_NE(r.out.find("tally: 2 updated, 0 failed, 0 stopped, 0 running"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("FAILED"), std::string::npos) << r.out;
  }
}

// watch --port with a /dev/serial/by-id link watches the device behind it.
TEST_F(Station, ByIdPortWatchesTheDeviceBehindTheLink) {
  FakeUsbPort(sys, "ttyACM0", "A1", "1-2");
  SimOptions o;
  o.linkPath = Dev("ttyACM0");
  SimDevice a(o);
  a.Start();
  fs::create_directories(fs::path(dev) / "serial" / "by-id");
  const std::string byId = dev + "/serial/by-id/usb-QX_Analyzer_A1-if00";
  fs::create_symlink("../../ttyACM0", byId);
  const ProgramResult r = Watch(
      {"--port", byId}, [] {}, [&] { return RunRequests(a) >= 1; });
  EXPECT_EQ(RunRequests(a), 1) << r.out << r.err;
  EXPECT_EQ(Slice(a.Memory(0), kRegion0, kImageBytes), GetFile(image));
}

// ---- one device per run ----

namespace {
bool Heard(const SimDevice& s, const std::string& frame) {
  const std::vector<std::string> f = s.Frames();
  return std::find(f.begin(), f.end(), frame) != f.end();
}
const std::vector<uint8_t> kErased(kImageBytes, 0xFF);
}  // namespace

// Two analyzers give one serial number. Analyzer B (place 1-2, in its bootloader) was there
// before A's boot order, so it is never A coming back: A back at its own place is updated and B
// hears nothing. A back at another place beside B: nothing tells them apart, the run fails
// naming both, and neither is written.
TEST_F(Identity, TwinsWithOneSerial) {
  struct Case {
    const char* name;
    const char* aReturnsAs;  // nullptr: at its own name and place
    int status;
  };
  for (const Case& c : {Case{"A back at its place", nullptr, 0},
                        Case{"A back at another place beside its twin", "ttyACM2", 3}}) {
    SCOPED_TRACE(c.name);
    fs::remove(record);
    fs::remove_all(sys);
    FakeUsbPort(sys, "ttyACM0", "X9", "1-1");
    FakeUsbPort(sys, "ttyACM1", "X9", "1-2");
    FakeUsbPort(sys, "ttyACM2", "X9", "1-3");
    SimDevice a(A(1500, c.aReturnsAs));
    a.Start();
    SimOptions ob;
    ob.startInBoot = true;
    ob.linkPath = Dev("ttyACM1");
    SimDevice b(ob);
    b.Start();
    const ProgramResult r = Qxflash({"update", image, "--port", Dev("ttyACM0")}, [] {});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_TRUE(b.Frames().empty()) << r.out << r.err;
    EXPECT_EQ(Slice(b.Memory(0), kRegion0, kImageBytes), kErased);
    const json l = LastRecord();
    ASSERT_FALSE(l.is_null()) << r.out << r.err;
    EXPECT_EQ(l.at("usb").at("location"), "1-1");
    if (c.status == 0) {
      EXPECT_EQ(Slice(a.Memory(0), kRegion0, kImageBytes), GetFile(image));
      EXPECT_EQ(r.out.find("came back as"), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(Slice(a.Memory(0), kRegion0, kImageBytes), kErased);
      EXPECT_FALSE(Heard(a, "00000000500000")) << "the boot probe went to A at ttyACM2";
      EXPECT_NE(r.err.find("more than one unit now gives its serial number: ttyACM1 (usb "
                           "1d50:6018 at 1-2), ttyACM2 (usb 1d50:6018 at 1-3)"),
                std::string::npos)
          << r.err;
      EXPECT_EQ(l.at("reason").at("kind"), "TwinDevices");
    }
  }
}

// A is followed to ttyACM1, where the link worker's open fails (a terminal program holds the
// port for a while): the next attempt goes on with A where it was last seen, never with whatever
// now holds ttyACM0 (analyzer B, or nothing). A holds the image, B hears nothing, the record is
// A's.
TEST_F(Identity, RetriedAttemptKeepsTheRunsDevice) {
  for (const bool bTakesTheName : {true, false}) {
    SCOPED_TRACE(bTakesTheName ? "B took ttyACM0" : "nothing took ttyACM0");
    fs::remove(record);
    fs::remove_all(sys);
    FakeUsbPort(sys, "ttyACM0", "A1", "1-4");
    FakeUsbPort(sys, "ttyACM1", "A1", "1-4");
    SimDevice a(A(1000, "ttyACM1"));
    a.Start();
    SimOptions inBoot;
    inBoot.startInBoot = true;
    Takeover take{*this, [] { return true; }, inBoot, nullptr};
    std::unique_ptr<HeldPort> held;
    Clock::time_point heldAt{};
    const ProgramResult r =
        Qxflash({"update", image, "--port", Dev("ttyACM0"), "--retries", "2"}, [&] {
          // The handshake's boot probe answered at ttyACM1: the worker's open comes next.
          if (!held && heldAt == Clock::time_point{} && Heard(a, "00000000500000")) {
            try {  // taken once the handshake has let the port go
              held = std::make_unique<HeldPort>(Dev("ttyACM1"), "qxholder");
            } catch (const std::exception&) {
              return;
            }
            heldAt = Clock::now();
            if (bTakesTheName) take();
          }
          if (held && Clock::now() - heldAt > std::chrono::milliseconds(2000)) held.reset();
        });
    held.reset();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Attempt 2"), std::string::npos) << r.out;
    EXPECT_EQ(Slice(a.Memory(0), kRegion0, kImageBytes), GetFile(image));
    if (take.b) {
      EXPECT_TRUE(take.b->Frames().empty()) << r.out << r.err;
    }
    const json l = LastRecord();
    ASSERT_FALSE(l.is_null()) << r.out << r.err;
    EXPECT_EQ(l.at("usb").at("serial"), "A1");
  }
}

// A device found in its bootloader: between the first open and the boot probe its name passes
// to analyzer B, A now on ttyACM1. The probe never goes to B; A is followed and updated.
TEST_F(Identity, FoundInItsBootloaderNameSwappedBeforeTheProbe) {
  FakeUsbPort(sys, "ttyACM0", "A1", "1-4");
  SimOptions oa;
  oa.startInBoot = true;
  oa.linkPath = Dev("ttyACM0");
  SimDevice a(oa);
  a.Start();
  std::unique_ptr<SimDevice> b;
  const ProgramResult r = Qxflash({"update", image, "--port", Dev("ttyACM0")}, [&] {
    // The status request (at the application's rate, unheard by a bootloader) came: swap.
    if (b || a.CharsHeard() == 0) return;
    fs::rename(Dev("ttyACM0"), Dev("ttyACM1"));
    FakeUsbPort(sys, "ttyACM1", "A1", "1-4");
    FakeUsbPort(sys, "ttyACM0", "B2", "1-5");
    SimOptions ob;
    ob.startInBoot = true;
    ob.linkPath = Dev("ttyACM0");
    b = std::make_unique<SimDevice>(ob);
    b->Start();
  });
  ASSERT_TRUE(b) << r.out << r.err;
  EXPECT_TRUE(b->Frames().empty()) << r.out << r.err;
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Slice(a.Memory(0), kRegion0, kImageBytes), GetFile(image));
  EXPECT_EQ(LastRecord().at("usb").at("serial"), "A1");
}

// A bootloader with a USB identity of its own (its own serial) enumerates at the device's
// place after the boot order: it is the device. update writes it once; watch counts one plug,
// one update, and starts no second session for the bootloader.
TEST_F(Station, BootloaderWithItsOwnIdentity) {
  for (const bool station : {false, true}) {
    SCOPED_TRACE(station ? "watch" : "update");
    fs::remove(record);
    fs::remove_all(sys);
    FakeUsbPort(sys, "ttyACM0", "A1", "1-2");
    SimOptions o = A(1000, nullptr);
    o.reenumerateOnRun = true;
    SimDevice a(o);
    a.Start();
    // Its bootloader's identity while it is away after the boot order, the firmware's again
    // after the run request.
    int told = 0;
    auto identities = [&] {
      if (a.Departures() == 1 && told < 1) FakeUsbPort(sys, "ttyACM0", "BL-A1", "1-2");
      if (a.Departures() == 2 && told < 2) FakeUsbPort(sys, "ttyACM0", "A1", "1-2");
      told = a.Departures();
    };
    ProgramResult r;
    if (station) {
      Clock::time_point doneAt{};
      r = Watch({"--record", record}, identities, [&] {
        if (Slurp(record).empty()) return false;
        if (doneAt == Clock::time_point{}) doneAt = Clock::now();
        return Clock::now() - doneAt > std::chrono::milliseconds(2000);
      });
      EXPECT_NE(r.out.find("tally: 1 updated, 0 failed, 0 stopped, 0 running"), std::string::npos)
          << r.out;
      EXPECT_EQ(r.out.find("BL-A1"), std::string::npos) << r.out;
    } else {
      r = Qxflash({"update", image, "--port", Dev("ttyACM0")}, identities);
      EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
    EXPECT_EQ(RunRequests(a), 1) << r.out << r.err;
    EXPECT_EQ(Slice(a.Memory(0), kRegion0, kImageBytes), GetFile(image));
    EXPECT_EQ(r.err.find("busy"), std::string::npos) << r.err;
    const json l = LastRecord();
    ASSERT_FALSE(l.is_null()) << r.out << r.err;
    EXPECT_EQ(l.at("usb").at("serial"), "A1");
    EXPECT_EQ(l.at("result"), "ok") << l.dump();
  }
}

// Station: analyzer B with A's serial (another place, in its bootloader) is plugged while A is
// away after its boot order. B is a plug of its own, with its line, and updated; A is updated
// at its own place. Each hears one run request, the tally counts two.
TEST_F(Station, TwinPluggedWhileTheDeviceIsAway) {
  FakeUsbPort(sys, "ttyACM0", "X9", "1-1");
  FakeUsbPort(sys, "ttyACM1", "X9", "1-2");
  SimDevice a(A(1500, nullptr));
  a.Start();
  std::unique_ptr<SimDevice> b;
  Clock::time_point bothAt{};
  const ProgramResult r = Watch(
      {"--record", record},
      [&] {
        if (b || a.Departures() < 1) return;
        SimOptions ob;
        ob.startInBoot = true;
        ob.linkPath = Dev("ttyACM1");
        b = std::make_unique<SimDevice>(ob);
        b->Start();
      },
      [&] {
        const std::string text = Slurp(record);
        if (std::count(text.begin(), text.end(), '\n') < 2) return false;
        if (bothAt == Clock::time_point{}) bothAt = Clock::now();
        return Clock::now() - bothAt > std::chrono::milliseconds(2000);
      });
  ASSERT_TRUE(b) << r.out << r.err;
  EXPECT_NE(r.out.find("ttyACM1: plugged in (usb 1d50:6018 serial X9 at 1-2)"), std::string::npos)
      << r.out;
  for (SimDevice* s : {&a, b.get()}) {
    EXPECT_EQ(RunRequests(*s), 1) << r.out;
    EXPECT_EQ(Slice(s->Memory(0), kRegion0, kImageBytes), GetFile(image));
  }
  EXPECT_NE(r.out.find("tally: 2 updated, 0 failed, 0 stopped, 0 running"), std::string::npos)
      << r.out;
}
