// The network port against another RFC 2217 server than ser2net: python3-serial's example, with
// the simulated analyzer behind it. That server takes the next client only once its reader has
// given up on the last one (its 3 s read timeout), so a reopen waits seconds for the setup.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "LogLines.h"
#include "PtyPair.h"
#include "PySerialServer.h"
#include "RunProgram.h"
#include "SimDevice.h"
#include "TestSupport.h"
#include "serial/CommInt.h"

namespace {
constexpr uint32_t kRegion0First = 0x8000;
constexpr size_t kImageBytes = 3000;
const std::string kSucces = kLogUpdated;

struct PySerial : ::testing::Test {
  SimDevice sim;
  std::unique_ptr<PySerialServer> server;
  void SetUp() override {
    SKIP_WITHOUT_PYSERIAL();
    sim.Start();
    server = std::make_unique<PySerialServer>(sim.SlavePath());
    ASSERT_TRUE(server->Running()) << server->Log();
  }
};

// The application firmware's status line, asked for at 3,000,000 baud.
std::string Status(TComm& comm) {
  comm.Write("READSTATUS\r\n", 12);
  std::string got;
  char buf[200];
  WaitUntil([&] {
    got.append(buf, static_cast<size_t>(comm.Read(buf, sizeof buf)));
    return got.find('\n') != std::string::npos;
  });
  return got;
}
}  // namespace

TEST_F(PySerial, ASecondOpenRightAfterTheFirstClientLeftSucceedsToo) {
  TComm comm;
  comm.DeviceName = server->Url();
  comm.BaudRate = br3000000;
  ASSERT_NO_THROW(comm.Open()) << server->Log();
  EXPECT_EQ(Status(comm).rfind("CAN-ANALYZER VER", 0), 0u);
  const auto left = std::chrono::steady_clock::now();
  comm.Close();
  ASSERT_NO_THROW(comm.Open()) << server->Log();
  // For the record: how long the server took to serve the next client.
  std::printf("served again %lld ms after the first client left\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - left)
                                         .count()));
  EXPECT_EQ(Status(comm).rfind("CAN-ANALYZER VER", 0), 0u);
}

TEST_F(PySerial, AWholeUpdateThroughItLeavesTheImageInTheDevice) {
  if (qxtest::LongRunsSkipped()) GTEST_SKIP() << "a long case: the main suite runs it";
  char tmpl[] = "/tmp/qxpyupdateXXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  std::string bytes(kImageBytes, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 + 7);
  const std::string image = (dir / "fw.sim").string();
  std::ofstream(image, std::ios::binary) << bytes;
  ProgramResult r = RunProgram(QXFLASH_PATH, {"update", image, "--port", server->Url()});
  EXPECT_EQ(r.status, 0) << r.err << r.out << server->Log();
  EXPECT_NE(r.out.find(kSucces), std::string::npos) << r.out;
  auto mem = sim.Memory(0);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), mem.begin() + kRegion0First,
                         [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; }))
      << "the image is not in the device";
  std::filesystem::remove_all(dir);
}
