#include <gtest/gtest.h>
#include <termios.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

// A wait for a whole reply sleeps until the reply's last part arrives and is taken at once: the
// reply comes after 300 ms in two parts, and a marker the writer sets 200 ms after the last part
// comes after the wait has ended. The order of what happened is the figure, not a time.
TEST_F(SerialTest, AWaitForAWholeReplyWakesOnItsLastPart) {
  std::mutex mu;
  std::vector<std::string> events;
  auto note = [&](const char* what) {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(what);
  };
  std::thread device([&] {
    plat::Sleep(300);
    pty.Send(std::string(200, 'A'));
    note("part");
    plat::Sleep(100);
    note("rest");  // before its send: the wait may end the moment it lands
    pty.Send(std::string(58, 'B'));
    plat::Sleep(200);
    note("later");
  });
  const bool woke = comm.WaitForInput(5000, 257);
  note("woke");
  const int waiting = comm.InQueCount();
  device.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(waiting, 258);
  EXPECT_EQ(events, (std::vector<std::string>{"part", "rest", "woke", "later"}));
  std::string got(300, '\0');
  EXPECT_EQ(comm.Read(got.data(), 300), 258);
  EXPECT_EQ(got.substr(0, 258), std::string(200, 'A') + std::string(58, 'B'));
}

// A wait for many characters that ends short of them leaves what came counted and readable, the
// next wait for one more wakes on that one, and a device that vanishes during a long wait ends
// it at once.
TEST_F(SerialTest, AWaitForManySeesFewerAtItsEndAndAHangupAtOnce) {
  pty.Send(std::string(116, 'H'));  // a short reply, as the header query's
  EXPECT_FALSE(comm.WaitForInput(300, 257));
  EXPECT_EQ(comm.InQueCount(), 116);
  std::string got(300, '\0');
  EXPECT_EQ(comm.Read(got.data(), 300), 116);

  std::atomic<bool> done{false};
  bool woke = false;
  std::thread waiter([&] {
    woke = comm.WaitForInput(60000);
    done = true;
  });
  pty.Send("z");
  EXPECT_TRUE(WaitUntil([&] { return done.load(); }));
  if (!done) pty.Send(std::string(300, 'x'));  // lets the waiter go before the test fails
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(comm.Read(got.data(), 300), 1);

  done = false;
  std::thread held([&] {
    woke = comm.WaitForInput(60000, 257);
    done = true;
  });
  pty.Send(std::string(10, 'p'));
  pty.CloseMaster();
  EXPECT_TRUE(WaitUntil([&] { return done.load(); }));
  if (!done) comm.Wake();
  held.join();
  EXPECT_TRUE(woke);
}

// Wake() from another thread ends a long wait at once, and one that comes before the wait ends
// that one (a job ended just before its wait began); the wait after it sleeps again.
TEST_F(SerialTest, WakeEndsTheWaitUnderWayOrTheNextOne) {
  std::atomic<bool> done{false};
  bool woke = false;
  std::thread waiter([&] {
    woke = comm.WaitForInput(60000, 10);
    done = true;
  });
  comm.Wake();
  EXPECT_TRUE(WaitUntil([&] { return done.load(); }));
  if (!done) pty.Send(std::string(20, 'x'));  // lets the waiter go before the test fails
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(comm.InQueCount(), 0);

  comm.Wake();
  EXPECT_TRUE(comm.WaitForInput(60000));
  EXPECT_FALSE(comm.WaitForInput(20));
}

// What a wait took from the driver is the port's until read: a purge drops it like the
// driver's own, and a closed port's wait ends at once.
TEST_F(SerialTest, PurgeDropsWhatTheWaitsTook) {
  pty.Send("abc");
  ASSERT_TRUE(comm.WaitForInput(2000, 2));
  EXPECT_EQ(comm.InQueCount(), 3);
  comm.PurgeIn();
  EXPECT_EQ(comm.InQueCount(), 0);
  char b[4];
  EXPECT_EQ(comm.Read(b, 4), 0);
  pty.Send("de");
  ASSERT_TRUE(comm.WaitForInput(2000, 1));
  EXPECT_EQ(comm.Read(b, 1), 1);
  EXPECT_EQ(b[0], 'd');
  EXPECT_EQ(comm.InQueCount(), 1);
  comm.Close();
  EXPECT_TRUE(comm.WaitForInput(60000));
}
