// Win32 serial port under Wine, against pty_peer's echo on a pseudo-terminal mapped as a COM port.
// Wine cannot show an exclusive open (it lets a second handle open the port) nor the error
// codes of a real driver; those are left to a Windows machine.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "WinePort.h"
#include "ports/PortProbe.h"
#include "serial/CommInt.h"
#include "system/Sleep.h"

namespace {
std::string AllByteValues() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  return bytes;
}

// The bytes go out and come back unchanged: no flow control eats XON/XOFF, no CR/LF
// translation, no parity stripping.
void ExpectRawEcho(TComm& comm) {
  const std::string bytes = AllByteValues() + "READSTATUS\r\n";
  ASSERT_EQ(comm.Write(bytes.data(), static_cast<int>(bytes.size())),
            static_cast<int>(bytes.size()));
  EXPECT_EQ(ReadFor(comm, bytes.size()), bytes);
}
}  // namespace

using SerialWine = MappedPortTest;

TEST_F(SerialWine, BytesGoOutRawAtBothSpeedsAndTheSpeedChangesAtTheNextOpen) {
  ExpectRawEcho(comm);
  EXPECT_EQ(PeerSpeed(comm), "=115200");
  comm.BaudRate = br3000000;
  EXPECT_EQ(PeerSpeed(comm), "=115200");  // not while open
  comm.Close();
  comm.Open();
  EXPECT_EQ(PeerSpeed(comm), "=3000000");
  ExpectRawEcho(comm);
}

TEST_F(SerialWine, ReadTakesAtMostNAndWaitingBytesAreCountedAndDiscarded) {
  char buf[16] = {};
  EXPECT_EQ(comm.Read(buf, sizeof buf), 0);  // returns at once with nothing
  EXPECT_EQ(comm.InQueCount(), 0);
  ASSERT_EQ(comm.Write("hello", 5), 5);
  ASSERT_TRUE(comm.WaitForInput(kEchoTimeoutMs, 4));
  EXPECT_EQ(comm.InQueCount(), 5);
  EXPECT_EQ(comm.Read(buf, 3), 3);
  EXPECT_EQ(std::string(buf, 3), "hel");
  EXPECT_EQ(comm.InQueCount(), 2);
  comm.PurgeIn();
  EXPECT_EQ(comm.InQueCount(), 0);
  EXPECT_EQ(comm.Read(buf, sizeof buf), 0);
  EXPECT_NO_THROW(comm.PurgeOut());
}

TEST_F(SerialWine, StaleInputIsDroppedAtOpen) {
  ASSERT_EQ(comm.Write("stale reply", 11), 11);
  ASSERT_TRUE(comm.WaitForInput(kEchoTimeoutMs, 10));
  comm.Close();  // the echo stays in the driver, unread
  comm.Open();
  plat::Sleep(20);
  EXPECT_EQ(comm.InQueCount(), 0);
}

TEST_F(SerialWine, WaitForInputWakesOnArrivalAndOnGrowth) {
  EXPECT_FALSE(comm.WaitForInput(20));
  ASSERT_EQ(comm.Write("ab", 2), 2);
  EXPECT_TRUE(comm.WaitForInput(kEchoTimeoutMs));
  ASSERT_TRUE(comm.WaitForInput(kEchoTimeoutMs, 1));
  EXPECT_FALSE(comm.WaitForInput(20, 2));  // no more than the two already there
  ASSERT_EQ(comm.Write("c", 1), 1);
  EXPECT_TRUE(comm.WaitForInput(kEchoTimeoutMs, 2));
}

// A pseudo-terminal has no modem lines: Wine answers ERROR_NOT_SUPPORTED, as some adapters do.
TEST_F(SerialWine, RaisingDtrOnAPortWithoutModemLinesIsNoError) { EXPECT_NO_THROW(comm.SetDTR()); }

TEST(SerialWineClosed, ClosedPortCountsNegativeAndRefusesIo) {
  TComm comm;
  comm.DeviceName = DevicePath("COM3");
  char b = 0;
  EXPECT_LT(comm.InQueCount(), 0);
  EXPECT_TRUE(comm.WaitForInput(kEchoTimeoutMs));  // ends at once: nothing to wait for
  for (auto io : {+[](TComm&c, char&x) { c.Write(&x, 1); }, +[](TComm&c, char&x) { c.Read(&x, 1); },
                  +[](TComm&c, char&) { c.SetDTR(); }}) {
    try {
      io(comm, b);
      ADD_FAILURE() << "I/O on a closed port did not raise";
    } catch (const ECommError& e) {
      EXPECT_EQ(e.kind(), ECommError::Kind::NotOpen);
      EXPECT_STREQ(e.what(), "Port COM3 is not open: open the link first.");
    }
  }
  EXPECT_NO_THROW(comm.PurgeIn());
  EXPECT_NO_THROW(comm.PurgeOut());
  EXPECT_NO_THROW(comm.Close());
}

TEST(SerialWineOpen, PortThatCannotBeOpenedSaysWhatToDo) {
  struct Case {
    std::string device;
    std::string shown;  // how the message names it
  };
  const Case cases[] = {
      {"\\\\.\\COM299", "COM299"},  // nothing there
      {DevicePath(""), ""},         // the bare prefix of an empty port list
      {"\\\\.\\NUL", "NUL"},        // opens, but is no serial port
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    TComm comm;
    comm.DeviceName = c.device;
    try {
      comm.Open();
      ADD_FAILURE() << "opened";
    } catch (const ECommError& e) {
      EXPECT_EQ(e.kind(), ECommError::Kind::NoSuchPort);
      EXPECT_NE(e.OsError(), 0);
      const std::string text = e.what();
      EXPECT_EQ(text.rfind("No serial port " + c.shown + " (", 0), 0u) << text;
      EXPECT_NE(text.find("): plug the device in, refresh the port list and pick its port."),
                std::string::npos)
          << text;
    }
    EXPECT_FALSE(comm.Enabled());
  }
}

TEST(SerialWineUnplug, UnpluggedDeviceRaisesOnWriteAndReadAndCountsNegative) {
  ASSERT_FALSE(UnplugPort().empty()) << "QX_TEST_UNPLUG_PORT is not set: run through wine-run";
  TComm comm;
  comm.DeviceName = DevicePath(UnplugPort());
  comm.Open();
  const std::string request = "?UNPLUG\r\n";
  ASSERT_EQ(comm.Write(request.data(), static_cast<int>(request.size())),
            static_cast<int>(request.size()));
  ASSERT_TRUE(comm.WaitForInput(kEchoTimeoutMs, static_cast<int>(request.size()) - 1));
  char buf[16];
  comm.Read(buf, sizeof buf);
  // Writing is how the link meets a pulled cable first; it must raise, never claim the bytes.
  std::string raised;
  const auto deadline = GetTickCount64() + kEchoTimeoutMs;
  while (raised.empty() && GetTickCount64() < deadline) {
    try {
      comm.Write("x", 1);
      plat::Sleep(10);
    } catch (const ECommError& e) {
      EXPECT_EQ(e.kind(), ECommError::Kind::Gone);
      raised = e.what();
    }
  }
  EXPECT_NE(raised.find("went away"), std::string::npos) << raised;
  EXPECT_LT(comm.InQueCount(), 0);
  EXPECT_TRUE(comm.WaitForInput(kEchoTimeoutMs));  // a wait on a vanished device ends at once
  try {
    comm.Read(buf, 1);
    ADD_FAILURE() << "read on an unplugged device did not raise";
  } catch (const ECommError& e) {
    EXPECT_EQ(e.kind(), ECommError::Kind::Gone);
  }
  comm.Close();
  EXPECT_FALSE(comm.Enabled());
}
