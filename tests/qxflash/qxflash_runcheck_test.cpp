// After the run request the new firmware is asked for its status until it answers: the answer is
// shown and recorded, no answer is a failure of its own (exit 9), a device that leaves the bus as
// its firmware starts is waited for. verify leaves the device as it found it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "FakeUsb.h"
#include "RunProgram.h"
#include "SimDevice.h"
#include "TestSupport.h"

using namespace qxtest;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {
constexpr uint32_t kRegion0 = 0x8000;
constexpr size_t kVersionAt = 16;
const char kRunRequest[] = "0003F000410000";

int Count(const std::vector<std::string>& frames, const std::string& f) {
  return static_cast<int>(std::count(frames.begin(), frames.end(), f));
}

// Frames after the last run request: what the tool asked the started firmware.
std::vector<std::string> AfterRun(const std::vector<std::string>& frames) {
  const auto last = std::find(frames.rbegin(), frames.rend(), kRunRequest);
  if (last == frames.rend()) return {};
  return {last.base(), frames.end()};
}

struct RunCheck : ::testing::Test {
  TempDir dir;
  const std::string dev = dir / "dev";
  const std::string sys = dir / "sys";
  const std::string record = dir / "record.jsonl";
  const std::string image = dir / "fw.sim";
  std::vector<uint8_t> bytes = Pattern(3 * 128 + 5, 7);

  void SetUp() override {
    fs::create_directories(dev);
    // The image carries its version where the simulated device looks for it.
    const std::string version = "4.02";
    std::copy(version.begin(), version.end(), bytes.begin() + kVersionAt);
    bytes[kVersionAt + version.size()] = 0;
    PutFile(image, bytes);
    FakeUsbPort(sys, "ttyACM0", "RC1", "1-2");
  }
  SimOptions Sim() const {
    SimOptions o;
    o.linkPath = dev + "/ttyACM0";
    o.versionInImageAt = kVersionAt;
    return o;
  }
  ProgramResult Qxflash(const std::string& command, std::vector<std::string> more = {}) const {
    std::vector<std::string> args{command, image,        "--port", dev + "/ttyACM0", "--dev-root",
                                  dev,     "--sys-root", sys,      "--record",       record};
    args.insert(args.end(), more.begin(), more.end());
    return RunProgram(QXFLASH_PATH, args);
  }
  json Last() const {
    std::istringstream in(Slurp(record));
    std::string line, last;
    while (std::getline(in, line)) last = line;
    return json::parse(last);
  }
};
}  // namespace

// The update's end: the status request after the run request, answered by the image's own
// version (also where the device leaves the bus as its firmware starts), not answered (the
// broken image: exit 9), or not asked (--no-run-check).
TEST_F(RunCheck, UpdateAsksTheNewFirmware) {
  struct Case {
    const char* name;
    bool neverAnswers;
    int awayOnRunMs;  // the device re-enumerates after the run request
    bool skip;        // --no-run-check
    int status;
    json after;
    const char* kind;  // the record's reason kind, nullptr: ok
  };
  const Case cases[] = {
      {"answers", false, 0, false, 0, "CAN-ANALYZER VER 4.02", nullptr},
      {"re-enumerates on run", false, 3000, false, 0, "CAN-ANALYZER VER 4.02", nullptr},
      {"never answers", true, 0, false, 9, nullptr, "NotRunning"},
      {"not checked", true, 0, true, 0, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(record);
    SimOptions o = Sim();
    o.runNeverAnswers = c.neverAnswers;
    o.reenumerateMs = c.awayOnRunMs;
    o.reenumerateOnRun = c.awayOnRunMs > 0;
    SimDevice sim(o);
    sim.Start();
    const ProgramResult r =
        Qxflash("update", c.skip ? std::vector<std::string>{"--no-run-check", "--retries", "2"}
                                 : std::vector<std::string>{"--retries", "2"});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(Slice(sim.Memory(0), kRegion0, bytes.size()), bytes);
    const std::vector<std::string> frames = sim.Frames();
    // One run, whatever the check found: --retries never repeats the check's failure.
    EXPECT_EQ(Count(frames, kRunRequest), 1);
    EXPECT_EQ(Count(AfterRun(frames), "READSTATUS") > 0, !c.skip);
    if (c.awayOnRunMs > 0) {
      EXPECT_EQ(sim.Departures(), 2);  // after the boot order and after the run request
    }
    const bool ok = c.status == 0;
    EXPECT_EQ(r.out.find("running: CAN-ANALYZER VER 4.02\n") != std::string::npos, ok && !c.skip)
        << r.out;
    const bool told =
        r.err.find("qxflash: written and verified, but the device on " + dev +
                   "/ttyACM0 does not start it") != std::string::npos &&
        r.err.find("wrong image for this hardware, or the device needs a power cycle") !=
            std::string::npos;
    EXPECT_EQ(told, !ok) << r.err;

    const json line = Last();
    EXPECT_EQ(line.at("firmware_after"), c.after);
    EXPECT_EQ(line.at("left_running"), true);
    EXPECT_EQ(line.at("exit"), c.status);
    EXPECT_EQ(line.at("result"), ok ? "ok" : "failed");
    if (c.kind) {
      EXPECT_EQ(line.at("reason").at("kind"), c.kind);
    } else {
      EXPECT_TRUE(line.at("reason").is_null());
    }
    EXPECT_EQ(line.at("phases").at("run_check").is_number(), !c.skip);
  }
}

// verify leaves the device as it found it: one that ran its firmware gets the run request and
// the check (also when the comparison failed), one found in its bootloader stays there. A device
// that holds other firmware is told so, with its application before and after, not sent to its
// cable.
TEST_F(RunCheck, VerifyLeavesTheDeviceAsFound) {
  struct Case {
    const char* name;
    bool startInBoot;
    bool sameImage;
    int status;
    bool leftRunning;
    const char* versions;  // nullptr: the device holds the image
  };
  const Case cases[] = {
      {"running, holds the image", false, true, 0, true, nullptr},
      {"running, holds another image", false, false, 6, true,
       "its application before the verify: CAN-ANALYZER VER 4.02, after: CAN-ANALYZER VER 4.02"},
      {"in its bootloader", true, true, 0, false, nullptr},
      {"in its bootloader, holds another image", true, false, 6, false,
       "its application before the verify: none (found in its bootloader), after: none (left in "
       "its bootloader)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(record);
    SimOptions o = Sim();
    o.startInBoot = c.startInBoot;
    SimDevice sim(o);
    sim.Start();
    std::vector<uint8_t> held = bytes;
    if (!c.sameImage) held[300] ^= 0x21;
    sim.SetMemory(0, kRegion0, held);
    const ProgramResult r = Qxflash("verify");
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(sim.InBoot(), !c.leftRunning);
    const std::vector<std::string> frames = sim.Frames();
    EXPECT_EQ(Count(frames, kRunRequest), c.leftRunning ? 1 : 0);
    EXPECT_EQ(Count(AfterRun(frames), "READSTATUS") > 0, c.leftRunning);
    EXPECT_EQ(r.out.find("running: CAN-ANALYZER VER 4.02\n") != std::string::npos, c.leftRunning)
        << r.out;
    if (c.versions) {
      EXPECT_EQ(r.err,
                "qxflash: the device holds other firmware: run the update (the read-back differs "
                "from the image at offset 300 (0x0012C)); " +
                    std::string(c.versions) + "\n");
    }
    const json line = Last();
    EXPECT_EQ(line.at("left_running"), c.leftRunning);
    EXPECT_EQ(line.at("firmware_after"),
              c.leftRunning ? json("CAN-ANALYZER VER 4.02") : json(nullptr));
    EXPECT_EQ(line.at("exit"), c.status);
  }
}
