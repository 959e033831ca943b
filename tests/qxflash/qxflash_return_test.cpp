// A USB analyzer leaves the bus as it jumps into its bootloader and comes back: qxflash waits
// for its port (bounded), follows it to another name by its USB identity, and says when it did
// not come back. The simulated device's link in a folder of the test's own plays the port, with
// a USB identity tree beside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "FakeUsb.h"
#include "LogLines.h"
#include "RunProgram.h"
#include "SimDevice.h"
#include "TestSupport.h"

using namespace qxtest;
namespace fs = std::filesystem;

namespace {
constexpr uint32_t kRegion0 = 0x8000;
constexpr size_t kImageBytes = 2 * 128 + 9;
const char kBootProbe[] = "00000000500000";

int Count(const std::vector<std::string>& frames, const std::string& f) {
  return static_cast<int>(std::count(frames.begin(), frames.end(), f));
}

struct Back {
  const char* name;
  const char* command;  // update or verify
  int awayMs;
  const char* returnsAs;  // another name, or nullptr for its own
  const char* serial;     // of both names in the identity tree ("" none: the place tells)
  bool againOnRun;        // the new firmware re-enumerates too, after the run request
};

void PrintTo(const Back& c, std::ostream* os) { *os << c.name; }

struct Return : ::testing::Test {
  TempDir dir;
  const std::string dev = dir / "dev";
  const std::string sys = dir / "sys";
  std::string image;
  void SetUp() override {
    fs::create_directories(dev);
    image = dir / "fw.sim";
    PutFile(image, Pattern(kImageBytes, 9));
  }
  SimOptions Away(int ms, const char* returnsAs = nullptr) const {
    SimOptions o;
    o.linkPath = dev + "/ttyACM0";
    o.reenumerateMs = ms;
    if (returnsAs) o.returnLinkPath = dev + "/" + returnsAs;
    return o;
  }
  ProgramResult Qxflash(const std::string& command) const {
    return RunProgram(QXFLASH_PATH, {command, image, "--port", dev + "/ttyACM0", "--dev-root", dev,
                                     "--sys-root", sys});
  }
};

struct ReturnBack : Return, ::testing::WithParamInterface<Back> {};
}  // namespace

// Back within the wait, under its own name or another one of the same device: the update ends
// with the image in the device (verify with its comparison), the follow said, once.
TEST_P(ReturnBack, TheRunGoesOnWhereTheDeviceCameBack) {
  const Back& c = GetParam();
  SimOptions o = Away(c.awayMs, c.returnsAs);
  o.reenumerateOnRun = c.againOnRun;
  FakeUsbPort(sys, "ttyACM0", c.serial, "1-4");
  if (c.returnsAs) FakeUsbPort(sys, c.returnsAs, c.serial, "1-4");
  SimDevice sim(o);
  sim.Start();
  const bool verify = std::string(c.command) == "verify";
  if (verify) sim.SetMemory(0, kRegion0, GetFile(image));

  const ProgramResult r = Qxflash(c.command);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_GE(sim.Departures(), 1);
  EXPECT_EQ(Slice(sim.Memory(0), kRegion0, kImageBytes), GetFile(image));
  EXPECT_EQ(Count(sim.Frames(), kBootProbe), 1);
  const std::string said = c.returnsAs ? std::string("the device came back as ") + c.returnsAs : "";
  EXPECT_EQ(r.out.find("came back as") != std::string::npos, c.returnsAs != nullptr) << r.out;
  if (c.returnsAs) {
    EXPECT_NE(r.out.find(said + "\n"), std::string::npos) << r.out;
  }
  EXPECT_NE(r.out.find("Closed"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReturnBack,
    ::testing::Values(Back{"Half", "update", 500, nullptr, "Q1", false},
                      Back{"OneSecond", "update", 1000, nullptr, "Q1", false},
                      Back{"ThreeSeconds", "update", 3000, nullptr, "Q1", false},
                      Back{"AgainAfterTheRunRequest", "update", 1000, nullptr, "Q1", true},
                      Back{"AsAnotherNameBySerial", "update", 1000, "ttyACM1", "Q1", false},
                      Back{"AsAnotherNameByPlace", "update", 1000, "ttyACM3", "", false},
                      Back{"VerifyOneSecond", "verify", 1000, nullptr, "Q1", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Not back within the wait (away for good, back after 7 s, or only another device under another
// name): a port failure that says the device did not come back after the boot order, exit 3,
// and nothing more is sent to it.
TEST_F(Return, NotBackWithinTheWaitIsAPortFailure) {
  struct Case {
    const char* name;
    bool forGood;
    int awayMs;
    const char* returnsAs;
    const char* returnSerial;
  };
  for (const Case& c : {Case{"away for good", true, 0, nullptr, nullptr},
                        Case{"back after 7 s", false, 7000, nullptr, nullptr},
                        Case{"another device", false, 1000, "ttyACM2", "OTHER"}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(sys);
    FakeUsbPort(sys, "ttyACM0", "Q1", "1-4");
    if (c.returnsAs) FakeUsbPort(sys, c.returnsAs, c.returnSerial, "1-5");
    SimOptions o = Away(c.awayMs, c.returnsAs);
    o.staysAway = c.forGood;
    SimDevice sim(o);
    sim.Start();
    const ProgramResult r = Qxflash("update");
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_NE(r.err.find("did not come back within 5 s after the boot order"), std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find(kLogPortNotOpened), std::string::npos) << r.out;
    EXPECT_EQ(Count(sim.Frames(), kBootProbe), 0);
    EXPECT_EQ(r.out.find("came back as"), std::string::npos) << r.out;
  }
}
