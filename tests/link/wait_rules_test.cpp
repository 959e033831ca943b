// The reply waits' rules: an acknowledgement
// is read once its length held 10 ms, silence gives up after 11 s at the earliest, a data reply
// has 500 ms to gather its 258 characters. A pseudo-terminal plays the device byte by byte.
#include <gtest/gtest.h>

#include <atomic>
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
    worker.SetPortName(device.SlavePath());
    worker.OpenPort();
    ASSERT_TRUE(worker.PortOpen());
  }
  void TearDown() override { worker.ClosePort(); }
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
  EXPECT_EQ(worker.LastBlock().size(), 128);
  EXPECT_EQ(worker.LastBlock()[127], 0x5A);

  // One character short: it fails after the half second, and what came is thrown away.
  auto t = Clock::now();
  device.Send(reply.substr(0, 257));
  EXPECT_FALSE(worker.ReceiveBlock());
  EXPECT_GE(MsSince(t), 500);
  EXPECT_EQ(worker.PortWaiting(), 0);
}

// A reply that keeps coming is no reply, however it ends: a trickle that never settles, and a
// flood longer than any acknowledgement that happens to hold "O.K." where one would.
TEST_F(WaitRules, AnAcknowledgementThatKeepsGrowingIsNone) {
  std::atomic<bool> dripping{true};
  std::thread drip([&] {
    for (int i = 0; i < 2000 && dripping.load(); ++i) {  // one byte every 5 ms, for 10 s at most
      device.Send("x");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  EXPECT_FALSE(worker.WaitAck());
  const bool stillDripping = dripping.exchange(false);
  drip.join();
  EXPECT_TRUE(stillDripping) << "the wait only ended with the drip";

  std::string flood;
  while (flood.size() < 1000) flood += "02 O.K.\r\n";
  device.Send(flood);
  EXPECT_FALSE(worker.WaitAck());
}

// A data reply that comes after its wait is let pass before the next request, so the next
// request's own reply is the one taken.
TEST_F(WaitRules, AReplyAfterItsWaitIsThrownAwayBeforeTheNextRequest) {
  worker.SendRequest(0, 0x8000, cmdRead, 128);
  std::thread late([&] {
    EXPECT_EQ(device.Receive(15).size(), 15u);
    std::this_thread::sleep_for(std::chrono::milliseconds(kReplyGatherMs + 20));
    device.Send(DataReply(0x11));                     // the first request's, too late
    EXPECT_EQ(device.Receive(15, 5000).size(), 15u);  // the second request
    device.Send(DataReply(0x22));
  });
  EXPECT_FALSE(worker.ReceiveBlock());
  worker.SendRequest(0, 0x8000, cmdRead, 128);
  EXPECT_TRUE(worker.ReceiveBlock());
  late.join();
  EXPECT_EQ(worker.LastBlock()[0], 0x22) << "the late reply was taken for the next request's";
}

// A job ended from outside ends the reply wait of its step at once (the port's wait is woken,
// not looked at later), so a start that comes right after finds the worker free.
TEST(WaitWake, AJobEndedFromOutsideEndsItsReplyWaitAtOnce) {
  PtyPair device;
  Tarm_SER worker;
  worker.SetPortName(device.SlavePath());
  worker.Start();
  ASSERT_TRUE(WaitUntil([&] { return worker.OpenTried(); }));
  ASSERT_TRUE(worker.PortOpen());
  ASSERT_EQ(worker.BeginReadProtection(), TStartAnswer::startOK);
  EXPECT_EQ(device.Receive(15), "0003F000030080\r");  // the step waits for its reply now
  worker.AbortJob();
  EXPECT_EQ(worker.BeginReadProtection(), TStartAnswer::startOK);
  worker.AbortJob();
  worker.ClosePort();
}
