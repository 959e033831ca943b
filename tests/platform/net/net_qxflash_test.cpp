// qxflash over "rfc2217://" ports: the simulated analyzer behind Debian's ser2net on 127.0.0.1.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "LogLines.h"
#include "PtyPair.h"
#include "RfcServer.h"
#include "RunProgram.h"
#include "Ser2net.h"
#include "SimDevice.h"
#include "TestSupport.h"
#include "serial/CommInt.h"

namespace fs = std::filesystem;

namespace {
constexpr uint32_t kRegion0First = 0x8000;
constexpr uint32_t kRegion1First = 0x24000;  // target 0, region 1: 0x24000 to 0x27FFF
constexpr size_t kRegion1Bytes = 0x4000;
constexpr int kUpdateTimeoutMs = 60000;
const std::string kSucces = kLogUpdated;
// Against hangs only: a misbehaving server must end the update long before.
constexpr auto kMisbehavingHangLimit = std::chrono::seconds(120);
constexpr int kLinkClient = 3;  // the handshake opens the port twice, then the link worker

struct NetQxflash : ::testing::Test {
  fs::path dir;
  void SetUp() override {
    SKIP_WITHOUT_SER2NET();
    char tmpl[] = "/tmp/qxnetXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    if (!dir.empty()) fs::remove_all(dir);
  }
  std::string Image(size_t n) {
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i * 29 + 3);
    std::ofstream(dir / "fw.sim", std::ios::binary) << bytes;
    return (dir / "fw.sim").string();
  }
  std::string Slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), {});
  }
  int ReadBackFiles() {
    return static_cast<int>(std::count_if(fs::directory_iterator(dir), {}, [](const auto& e) {
      return e.path().extension() == ".b79";
    }));
  }
};
}  // namespace

TEST_F(NetQxflash, AWholeUpdateThroughSer2netLeavesTheImageInTheDeviceAndStartsIt) {
  SimDevice sim;
  sim.Start();
  Ser2net server(sim.SlavePath());
  ASSERT_TRUE(server.Running()) << server.Log();
  const std::string image = Image(3000);
  ProgramResult r = RunProgram(QXFLASH_PATH, {"update", image, "--port", server.Url()});
  EXPECT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_NE(r.out.find(kSucces), std::string::npos) << r.out;
  auto mem = sim.Memory(0);
  EXPECT_EQ(std::string(mem.begin() + kRegion0First, mem.begin() + kRegion0First + 3000),
            Slurp(image));
  const auto frames = sim.Frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_TRUE(qxtest::EndsStartedAndAsked(frames));
  // The device takes the status request at 3,000,000 baud only and the boot frames at 115200
  // only: both answered means the rate switched on its side.
  EXPECT_EQ(frames.front(), "READSTATUS");
  EXPECT_NE(std::find(frames.begin(), frames.end(), "GO_TO_BOOT"), frames.end());
  EXPECT_EQ(ReadBackFiles(), 0);
}

TEST_F(NetQxflash, AServiceReadThroughSer2netGivesTheRegionsBytes) {
  SimOptions o;
  o.startInBoot = true;
  SimDevice sim(o);
  sim.Start();
  std::vector<uint8_t> bytes(kRegion1Bytes);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  bytes[5] = 0xFF;  // the Telnet escape among the data
  sim.SetMemory(0, kRegion1First, bytes);
  Ser2net server(sim.SlavePath());
  ASSERT_TRUE(server.Running()) << server.Log();
  const fs::path out = dir / "region1.bin";
  ProgramResult r = RunProgram(QXFLASH_PATH, {"read", "--target", "0", "--region", "1",
                                              out.string(), "--port", server.Url()});
  EXPECT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_EQ(Slurp(out), std::string(bytes.begin(), bytes.end()));
}

TEST_F(NetQxflash, AnotherClientOnThePortMakesTheUpdateStopAtThePortAsBusy) {
  SimDevice sim;
  sim.Start();
  Ser2net server(sim.SlavePath());
  ASSERT_TRUE(server.Running()) << server.Log();
  TComm holder;
  holder.DeviceName = server.Url();
  holder.Open();
  ProgramResult r = RunProgram(QXFLASH_PATH, {"update", Image(300), "--port", server.Url()});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_NE(r.err.find("busy"), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_TRUE(sim.Frames().empty());
}

// ser2net stopped in the middle of the write: no success, the reason says the connection was
// lost, no read-back file left behind.
TEST_F(NetQxflash, TheServerStoppedMidWriteFailsTheUpdateAndLeavesNoReadBackFile) {
  SimOptions o;
  o.paced = true;  // the write lasts long enough to be cut
  SimDevice sim(o);
  sim.Start();
  Ser2net server(sim.SlavePath());
  ASSERT_TRUE(server.Running()) << server.Log();
  const std::string image = Image(64 * 128);
  const std::string outPath = (dir / "out").string(), errPath = (dir / "err").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT, 0644);
  const std::string program = QXFLASH_PATH, port = server.Url();
  const char* argv[] = {program.c_str(), "update", image.c_str(), "--port", port.c_str(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(
      posix_spawn(&pid, program.c_str(), &actions, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The protection read, then some blocks of the write.
  const bool midWrite = WaitUntil([&] { return sim.BlocksServed() >= 6; }, kUpdateTimeoutMs);
  server.Stop();
  int st = 0;
  ::waitpid(pid, &st, 0);
  ASSERT_TRUE(midWrite);
  const std::string out = Slurp(outPath), err = Slurp(errPath);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 3) << out << err;  // a port failure, not a failed comparison
  EXPECT_EQ(out.find(kSucces), std::string::npos) << out;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("network connection to " + port + " was lost"), std::string::npos) << err;
  EXPECT_LT(sim.BlocksServed(), 64 + 1);
  EXPECT_EQ(ReadBackFiles(), 0);
}

// A server that misbehaves once the bootloader link is up must fail the update with its reason,
// not hang it.
void ExpectFailureWithAReason(NetQxflash& t, qxtest::RfcScript script) {
  SimDevice sim;
  sim.Start();
  script.device = sim.SlavePath();
  script.faultyClient = kLinkClient;
  qxtest::RfcServer server(script);
  const auto start = std::chrono::steady_clock::now();
  bool killed = false;
  ProgramResult r =
      RunProgram(QXFLASH_PATH, {"update", t.Image(64 * 128), "--port", server.Url()}, [&] {
        killed = std::chrono::steady_clock::now() - start > kMisbehavingHangLimit;
        return killed ? SIGKILL : 0;
      });
  EXPECT_FALSE(killed) << "qxflash hung";
  EXPECT_GE(server.Clients(), kLinkClient) << "the link was not reached";
  EXPECT_GT(server.DataSent(), 0u) << "the server never misbehaved";
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find(kSucces), std::string::npos) << r.out;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

// A byte every 5 ms after each frame: a reply never settles.
TEST_F(NetQxflash, ADrippingServerFailsTheUpdateWithAReasonAndDoesNotHang) {
  if (qxtest::LongRunsSkipped()) GTEST_SKIP() << "a long case: the main suite runs it";
  ExpectFailureWithAReason(*this, {.dripAfterFrames = 1});
}

// As fast as the socket takes it, from the fourth frame of the link on: in the write.
TEST_F(NetQxflash, AServerFloodingMidWriteFailsTheUpdateWithAReasonAndDoesNotHang) {
  if (qxtest::LongRunsSkipped()) GTEST_SKIP() << "a long case: the main suite runs it";
  ExpectFailureWithAReason(*this, {.floodAfterFrames = 4});
}
