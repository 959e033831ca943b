#include <gtest/gtest.h>
#include <termios.h>

#include "PtyPair.h"
#include "serial/CommInt.h"
#include "system/Sleep.h"

namespace {
struct SerialTest : ::testing::Test {
  PtyPair pty;
  TComm comm;
  void SetUp() override {
    comm.DeviceName = pty.SlavePath();
    comm.BaudRate = br115200;
    comm.Open();
  }
};

ECommError::Kind OpenKind(const std::string& device) {
  TComm c;
  c.DeviceName = device;
  try {
    c.Open();
  } catch (const ECommError& e) {
    return e.kind();
  }
  return ECommError::Kind::Other;
}
}  // namespace

TEST_F(SerialTest, SecondOpenerIsToldThePortIsBusy) {
  EXPECT_EQ(OpenKind(pty.SlavePath()), ECommError::Kind::Busy);
  comm.Close();
  TComm again;  // released by Close: a new open succeeds
  again.DeviceName = pty.SlavePath();
  EXPECT_NO_THROW(again.Open());
}

TEST_F(SerialTest, MissingPortSaysSoInPlainWords) {
  TComm c;
  c.DeviceName = "/dev/ttyACM-does-not-exist";
  try {
    c.Open();
    FAIL() << "opened a port that does not exist";
  } catch (const ECommError& e) {
    EXPECT_EQ(e.kind(), ECommError::Kind::NoSuchPort);
    EXPECT_NE(std::string(e.what()).find("/dev/ttyACM-does-not-exist"), std::string::npos);
  }
}

TEST_F(SerialTest, BytesWaitingReadAndBothDiscards) {
  EXPECT_EQ(comm.InQueCount(), 0);
  pty.Send("hello");
  ASSERT_TRUE(WaitUntil([&] { return comm.InQueCount() == 5; }));
  char buf[8] = {};
  EXPECT_EQ(comm.Read(buf, 3), 3);  // at most n, the rest stays queued
  EXPECT_EQ(std::string(buf, 3), "hel");
  EXPECT_EQ(comm.InQueCount(), 2);
  comm.PurgeIn();
  EXPECT_EQ(comm.InQueCount(), 0);
  EXPECT_EQ(comm.Read(buf, 8), 0);  // returns at once with nothing

  EXPECT_EQ(comm.Write("ping", 4), 4);
  EXPECT_EQ(pty.Receive(4), "ping");
  EXPECT_NO_THROW(comm.PurgeOut());
}

TEST_F(SerialTest, StaleInputIsDroppedAtOpen) {
  comm.Close();
  pty.Send("stale reply");
  comm.Open();
  plat::Sleep(20);
  EXPECT_EQ(comm.InQueCount(), 0);
}

TEST_F(SerialTest, BaudRateTakesEffectAtNextOpenAndShowsOnTheMasterSide) {
  EXPECT_EQ(pty.SlaveSpeed(), B115200);
  comm.BaudRate = br3000000;
  EXPECT_EQ(pty.SlaveSpeed(), B115200);  // not while open
  comm.Close();
  comm.Open();
  EXPECT_EQ(pty.SlaveSpeed(), B3000000);
}

TEST_F(SerialTest, RaisingDtrOnAPortWithoutModemLinesIsNoError) { EXPECT_NO_THROW(comm.SetDTR()); }

TEST_F(SerialTest, UnpluggedDeviceShowsNegativeCountAndWriteRaises) {
  pty.CloseMaster();
  EXPECT_TRUE(WaitUntil([&] { return comm.InQueCount() < 0; }));
  EXPECT_TRUE(comm.WaitForInput(1000));  // a wait on a vanished device ends at once
  try {
    comm.Write("x", 1);
    FAIL() << "write to an unplugged device did not raise";
  } catch (const ECommError& e) {
    EXPECT_EQ(e.kind(), ECommError::Kind::Gone);
  }
}

TEST(SerialClosed, ClosedPortCountsNegativeAndRefusesIo) {
  TComm comm;
  EXPECT_LT(comm.InQueCount(), 0);
  char b;
  EXPECT_THROW(comm.Write("x", 1), ECommError);
  EXPECT_THROW(comm.Read(&b, 1), ECommError);
  EXPECT_NO_THROW(comm.PurgeIn());
  EXPECT_NO_THROW(comm.Close());
}

TEST_F(SerialTest, WaitForInputWakesOnArrivalAndOnGrowth) {
  EXPECT_FALSE(comm.WaitForInput(20));
  pty.Send("ab");
  EXPECT_TRUE(comm.WaitForInput(2000));
  ASSERT_TRUE(WaitUntil([&] { return comm.InQueCount() == 2; }));
  EXPECT_FALSE(comm.WaitForInput(20, 2));  // no more than the two already there
  pty.Send("c");
  EXPECT_TRUE(comm.WaitForInput(2000, 2));
}
