// qxflash update: exit status, log and reason, against the simulated analyzer.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "LogLines.h"
#include "RunProgram.h"
#include "SimDevice.h"
#include "TestSupport.h"
#include "serial/CommInt.h"

namespace fs = std::filesystem;

namespace {
// gtest builds a new fixture for each test, so every test gets its own folder. tmp stands before
// dir because dir is initialized from it.
struct Qxflash : ::testing::Test {
  qxtest::TempDir tmp;
  fs::path dir = tmp.path();
  // Writes n bytes of a fixed pattern and returns the path. The name is the same on every call, so
  // a later image replaces the earlier one. Neighbouring 128-byte blocks differ (the first starts
  // with 5, the second with 128 * 13 + 5 = 133 modulo 256), so a block written one place off shows
  // in a comparison.
  std::string Image(size_t n) {
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i * 13 + 5);
    std::ofstream(dir / "fw.sim", std::ios::binary) << bytes;
    return (dir / "fw.sim").string();
  }
  ProgramResult Update(const std::string& image, const std::string& port) {
    return RunProgram(QXFLASH_PATH, {"update", image, "--port", port});
  }
};
}  // namespace

TEST_F(Qxflash, SuccessExitsZeroWithTheWindowsLogAndTheImageInTheDevice) {
  SimDevice sim;
  sim.Start();
  // 1500 bytes are 11 full blocks of 128 and 92 bytes more, so the short last block is covered
  // too.
  std::string image = Image(1500);
  ProgramResult r = Update(image, sim.PortPath());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Each text is searched on its own: the order is checked within a text, not between them.
  for (const char* line : {"Protection...\nOK\n\nFirmware\nWrite in progress...\n",
                           "Read in progress...\n", "Update made with succes\n", "Closed\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n--- got:\n" << r.out;
  auto mem = sim.Memory(0);
  std::ifstream f(image, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(std::string(mem.begin() + 0x8000, mem.begin() + 0x8000 + 1500), bytes);
  EXPECT_TRUE(qxtest::EndsStartedAndAsked(sim.Frames()));  // the new firmware started, asked
}

TEST_F(Qxflash, FailuresExitNonZeroWithOnePlainReason) {
  struct Case {
    const char* what;
    SimOptions options;
    bool holdPort;
    int status;
    const char* reasonHas;
  };
  SimOptions protectedDevice;
  // The table below expects this value in the reason, so both change together.
  protectedDevice.protectWord = 0x12345678;
  SimOptions silent;
  silent.silent = true;
  SimOptions unanswered;  // the protection read's reply is lost: still under way at 150 ms
  unanswered.dropDataEvery = 1;
  SimOptions deafBoot;  // the application answers, its bootloader listens at another speed
  deafBoot.bootBaud = 57600;
  SimOptions unplugged;  // during the read-back of the 3 blocks (protection word, 3 written)
  unplugged.unplugAfterBlocks = 1 + 3 + 1;
  const Case cases[] = {
      {"protected", protectedDevice, false, 5, "protection word (0x12345678)"},
      {"protection read unanswered", unanswered, false, 5, "within 150 ms"},
      {"silent", silent, false, 4, "no bootloader answered"},
      {"no bootloader after the boot order", deafBoot, false, 4,
       "after the boot order: the device most likely still runs its application firmware"},
      {"busy", {}, true, 3, "busy"},
      {"unplugged during the read-back", unplugged, false, 3, "went away"},
  };
  // 300 bytes make the 3 blocks that the unplug count above relies on: 1 + 3 + 1 = 5 falls in the
  // read-back.
  std::string image = Image(300);
  for (const Case& c : cases) {
    SimDevice sim(c.options);
    sim.Start();
    // Declared outside the if so that it still holds the port while the update runs.
    TComm holder;
    if (c.holdPort) {
      holder.DeviceName = sim.PortPath();
      holder.Open();
    }
    ProgramResult r = Update(image, sim.PortPath());
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find(c.reasonHas), std::string::npos) << c.what << ": " << r.err;
    // One line end: the reason is a single line.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.what << ": " << r.err;
    EXPECT_EQ(r.out.find(kLogUpdated), std::string::npos) << c.what;
  }
}

TEST_F(Qxflash, UnusableImagesAreRefusedBeforeTheDeviceIsTouched) {
  SimDevice sim;
  sim.Start();
  fs::create_directory(dir / "folder.sim");
  for (const std::string& image :
       {(dir / "missing.sim").string(), (dir / "folder.sim").string(), Image(0)}) {
    ProgramResult r = Update(image, sim.PortPath());
    EXPECT_EQ(r.status, 2) << image;
    EXPECT_NE(r.err.find(image), std::string::npos) << r.err;
  }
  // One byte more than 0x1C000 (114688), the size the stop tests start writing.
  EXPECT_EQ(Update(Image(0x1C000 + 1), sim.PortPath()).status, 2);
  // Checked once, after all four runs: a frame from any of them fails here.
  EXPECT_TRUE(sim.Frames().empty());
}

TEST_F(Qxflash, NoSuchPortPointsAtTheList) {
  // The image is usable, so status 3 comes from the port and not from the image check, which exits
  // with 2.
  ProgramResult r = Update(Image(10), "ttyACM-none");
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("qxflash list"), std::string::npos) << r.err;
}
