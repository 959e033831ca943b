// The handshake and the update sequence against the simulated analyzer, without a window.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Handshake.h"
#include "JobKinds.h"
#include "LogLines.h"
#include "MemoryMap.h"
#include "Session.h"
#include "SimDevice.h"
#include "TestSupport.h"
#include "UpdateSequence.h"

namespace fs = std::filesystem;
using namespace qxtest;

namespace {
std::string RandomBytes(size_t n, unsigned seed) {
  const std::vector<uint8_t> v = Pattern(n, seed);
  return {v.begin(), v.end()};
}

struct Recorder : TSessionObserver {
  std::vector<std::string> log;
  void Log(const std::string& line) override { log.push_back(line); }
};

// Members are destroyed in reverse order: the session goes first, while the observer it was given,
// the simulator behind its port and the folder still exist. Keep session declared last.
struct Flow : ::testing::Test {
  TempDir dir;
  std::unique_ptr<SimDevice> sim;
  Recorder seen;
  std::unique_ptr<TSession> session;
  void StartSim(SimOptions o = {}) {
    // The old session must let go before the assignment below destroys the simulator whose port it
    // uses. ProtectionVerdicts comes through here three times in one test.
    session.reset();
    sim = std::make_unique<SimDevice>(o);
    sim->Start();
  }
  std::string Image(const std::string& bytes) {
    // The unnamed stream closes at the end of this statement, so the bytes are in the file before
    // the path is returned. A second call truncates and replaces the first image.
    std::ofstream(dir / "board.sim", std::ios::binary) << bytes;
    return dir / "board.sim";
  }
  // Whatever the end, no read-back file stays beside the image.
  int ReadBackFilesLeft() const {
    int n = 0;
    for (auto& e : fs::directory_iterator(dir.path())) n += e.path().extension() == ".b79";
    return n;
  }
  // One run on a fresh link without handshake; a failure closes the link (no retry).
  std::vector<std::string> Run(const std::string& image, TReason expected) {
    seen.log.clear();
    // The assignment destroys the previous session before StartLink opens the port, which matters
    // when one test runs twice on the same simulator.
    session = std::make_unique<TSession>(seen);
    EXPECT_TRUE(session->StartLink(sim->PortPath()).Ok());
    const TResult r = session->RunUpdate(image, nullptr).result;
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_EQ(r.reason, expected) << r.Text();
    return seen.log;
  }
  // No bounds check: addr + n must lie within the memory of target 0.
  std::string Target0(uint32_t addr, size_t n) const {
    auto m = sim->Memory(0);
    return std::string(m.begin() + addr, m.begin() + addr + n);
  }
};
}  // namespace

TEST_F(Flow, HandshakeOrdersTheApplicationFirmwareIntoItsBootloader) {
  StartSim();
  TComm comm;
  EXPECT_TRUE(BringIntoBoot(comm, sim->PortPath()));
  EXPECT_FALSE(comm.Enabled());
  EXPECT_TRUE(sim->InBoot());
  // The whole list is compared, so a repeated, extra or reordered frame fails as well.
  EXPECT_EQ(sim->Frames(),
            (std::vector<std::string>{"READSTATUS", "GO_TO_BOOT", "00000000500000"}));
}

TEST_F(Flow, HandshakeAcceptsADeviceAlreadyInItsBootloader) {
  SimOptions o;
  o.startInBoot = true;
  StartSim(o);
  TComm comm;
  EXPECT_TRUE(BringIntoBoot(comm, sim->PortPath()));
  for (const std::string& f : sim->Frames()) EXPECT_NE(f, "GO_TO_BOOT");
}

TEST_F(Flow, HandshakeWithASilentDeviceFindsNoBootloader) {
  SimOptions o;
  o.silent = true;
  StartSim(o);
  TComm comm;
  // Silence is an ordinary false result; only port failures raise, as the next test shows.
  EXPECT_FALSE(BringIntoBoot(comm, sim->PortPath()));
  EXPECT_FALSE(comm.Enabled());
}

TEST_F(Flow, HandshakePortFailuresRaiseAndLeaveThePortClosed) {
  StartSim();
  TComm holder;  // another program holds the port
  holder.DeviceName = sim->PortPath();
  holder.Open();
  TComm comm;
  try {
    BringIntoBoot(comm, sim->PortPath());
    // Reached only when nothing was thrown.
    FAIL() << "a held port did not raise";
  } catch (const ECommError& e) {
    EXPECT_EQ(e.kind(), ECommError::Kind::Busy);
  }
  EXPECT_FALSE(comm.Enabled());
  EXPECT_THROW(BringIntoBoot(comm, ""), ECommError);  // an empty port list gives a bare prefix
}

TEST_F(Flow, WholeUpdateWritesVerifiesAndLeavesNoReadBackFile) {
  SimOptions o;
  o.startInBoot = true;
  StartSim(o);
  // 3000 bytes make 23 full blocks of 128 and a last one of 56, so the partly filled block is
  // covered too.
  const std::string bytes = RandomBytes(3000, 1);
  auto log = Run(Image(bytes), TReason::None);
  EXPECT_EQ(log, (std::vector<std::string>{kLogProtection, kLogProtectionOk, kLogBlank,
                                           kLogFirmware, kLogWriting, kLogReading, kLogUpdated}));
  EXPECT_EQ(Target0(0x8000, bytes.size()), bytes);
  EXPECT_EQ(sim->ForeignWrites(), 0);
  EXPECT_EQ(ReadBackFilesLeft(), 0);
}

TEST_F(Flow, ProtectionVerdicts) {
  struct Case {
    uint32_t word;
    TReason end;
  } cases[] = {
      {0, TReason::None}, {ProtectMarker, TReason::None}, {0x00000102, TReason::Protected}};
  for (const Case& c : cases) {
    SimOptions o;
    o.startInBoot = true;
    o.protectWord = c.word;
    // The word is part of the options, so each case needs a new simulator.
    StartSim(o);
    auto log = Run(Image(RandomBytes(200, 2)), c.end);
    if (c.end == TReason::Protected) {
      EXPECT_EQ(log, (std::vector<std::string>{kLogProtection, kLogProtectionBad}));
      EXPECT_TRUE(session->PortOpen());  // the link stays up
    }
  }
}

TEST_F(Flow, ProtectionReadStillUnderWayAfter150msFails) {
  SimOptions o;
  o.startInBoot = true;
  // At 150 ms the reply is still another 150 ms away. The log line matches the one for a protected
  // device; only the reason tells them apart.
  o.replyLatencyMs = 300;
  StartSim(o);
  auto log = Run(Image("x"), TReason::ProtectionNoAnswer);
  EXPECT_EQ(log.back(), kLogProtectionBad);
}

TEST_F(Flow, ImagesTheRegionCannotHoldNeverReportSuccess) {
  SimOptions o;
  o.startInBoot = true;
  StartSim(o);
  const std::string before = Target0(0x8000, 0x1C000);
  // The two edges: nothing at all, and one byte more than the 114688 the region holds.
  for (size_t size : {size_t{0}, size_t{0x1C000 + 1}}) {
    auto log = Run(Image(RandomBytes(size, 3)), TReason::ImageUnusable);
    EXPECT_EQ(log,
              (std::vector<std::string>{kLogProtection, kLogProtectionOk, kLogBlank, kLogFirmware,
                                        kLogWriteFailed, kLogReadFailed, kLogCompareFailed}))
        << size << " bytes";
  }
  // Neither run may change a byte from 0x8000 to 0x23FFF.
  EXPECT_EQ(Target0(0x8000, 0x1C000), before);
  EXPECT_EQ(ReadBackFilesLeft(), 0);
}

TEST_F(Flow, MissingImageEndsAfterFirmware) {
  SimOptions o;
  o.startInBoot = true;
  StartSim(o);
  auto log = Run(dir / "gone.sim", TReason::ImageUnusable);
  EXPECT_EQ(log.back(), kLogFileNotFound);
  // The four lines up to the firmware one, then the not-found line: no write, read or compare is
  // logged.
  EXPECT_EQ(log.size(), 5u);
}

TEST_F(Flow, UnplugDuringTheWriteFailsTheRunAndLeavesNoReadBackFile) {
  SimOptions o;
  o.startInBoot = true;
  // The protection read counts as a served block, so the port goes after about two of the image's
  // 16 blocks.
  o.unplugAfterBlocks = 3;
  StartSim(o);
  // The reason keeps the lost port, although the last line logged is the failed compare.
  auto log = Run(Image(RandomBytes(2000, 4)), TReason::PortGone);
  EXPECT_EQ(log.back(), kLogCompareFailed);
  EXPECT_EQ(ReadBackFilesLeft(), 0);
}
