// The reply waits' rules: an acknowledgement
// is read once its length held 10 ms, silence gives up after 11 s at the earliest, a data reply
// has 500 ms to gather its 258 characters. A pseudo-terminal plays the device byte by byte.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "PtyPair.h"
#include "arm_usb.h"

namespace {
using Clock = std::chrono::steady_clock;

// A good data reply: 128 bytes as hex digits and their XOR.
std::string DataReply(uint8_t fill) {
  const char* hex = "0123456789ABCDEF";
  std::string s;
  for (int i = 0; i < 128; ++i) s += {hex[fill >> 4], hex[fill & 15]};
  s += {hex[0], hex[0]};  // 128 equal bytes XOR to 0
  return s;
}

struct WaitRules : ::testing::Test {
  PtyPair device;
  Tarm_SER worker;  // never started: the waits run on the test's thread, as QueryHeader1 does
  void SetUp() override {
    worker.FPortName = device.SlavePath();
    worker.OpenPort();
    ASSERT_EQ(worker.FPortOpen.load(), 1);
  }
  void TearDown() override {
    worker.ClosePort();
  }
  // Sends the pieces with the given gap, from another thread, while the wait runs.
  std::thread Trickle(std::vector<std::string> pieces, int gapMs) {
    return std::thread([this, pieces, gapMs] {
      for (const std::string& p : pieces) {
        device.Send(p);
        std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
      }
    });
  }
  static int MsSince(Clock::time_point t) {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
  }
};
}  // namespace

TEST_F(WaitRules, AcknowledgementIsReadOnlyAfterItsLengthHeldTenMs) {
  auto t = Clock::now();
  device.Send("02 O.K.\r\n");
  EXPECT_TRUE(worker.WaitAck());
  EXPECT_GE(MsSince(t), 10);

  // Pieces further apart than the settle time: the first piece alone is taken, and it is
  // too short to be positive.
  std::thread late = Trickle({"02 O", ".K.\r\n"}, 200);
  EXPECT_FALSE(worker.WaitAck());
  late.join();
}

TEST_F(WaitRules, AcknowledgementWaitGivesUpAfterElevenSecondsOfSilenceNotBefore) {
  auto t = Clock::now();
  EXPECT_FALSE(worker.WaitAck());
  const int ms = MsSince(t);
  EXPECT_GE(ms, 11000);
  EXPECT_LT(ms, 30000);
}

TEST_F(WaitRules, DataReplyHasHalfASecondToGather) {
  const std::string reply = DataReply(0x5A);
  // 258 characters trickling in over about 400 ms still make a good block.
  std::vector<std::string> pieces;
  for (size_t i = 0; i < reply.size(); i += 43) pieces.push_back(reply.substr(i, 43));
  std::thread slow = Trickle(pieces, 60);
  EXPECT_TRUE(worker.ReceiveBlock());
  slow.join();
  EXPECT_EQ(worker.FBlockLen, 128);
  EXPECT_EQ(worker.FBlock[127], 0x5A);

  // One character short: it fails after the half second, and what came is thrown away.
  auto t = Clock::now();
  device.Send(reply.substr(0, 257));
  EXPECT_FALSE(worker.ReceiveBlock());
  EXPECT_GE(MsSince(t), 500);
  EXPECT_EQ(worker.FComm->InQueCount(), 0);
}
