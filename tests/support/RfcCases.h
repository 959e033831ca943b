// Cases of the network port that run alike on Linux and under Wine: the port is the same, the
// socket layer below it is not.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "RfcServer.h"
#include "TestSupport.h"
#include "serial/CommInt.h"

namespace qxtest {

// Commands between data bytes, an IAC pair and a subnegotiation cut across segments: none of it
// is data, an option nobody asked for is refused, and IAC is doubled on the way out.
inline void ExpectTelnetBytesTakenOutAndIacDoubled() {
  using namespace telnet;
  constexpr auto kLimit = std::chrono::seconds(5);  // only keeps a broken run from hanging
  RfcServer server(
      {.after = kRfcPurgeBoth,
       .pieces = {RfcAnswers(115200), Bytes({'A', IAC}), Bytes({IAC}) + "B",
                  Bytes({IAC, NOP}) + "C" + Bytes({IAC, SB, kComPort}), Bytes({107, 0x30, IAC}),
                  Bytes({SE}) + "D", Bytes({IAC, WILL, 1}) + "E"}});
  TComm comm;
  comm.DeviceName = server.Url();
  comm.Open();
  EXPECT_TRUE(WaitUntil([&] { return comm.InQueCount() == 6; }, kLimit)) << comm.InQueCount();
  char buf[16];
  EXPECT_EQ(std::string(buf, static_cast<size_t>(comm.Read(buf, sizeof buf))),
            Bytes({'A', IAC}) + "BCDE");
  EXPECT_TRUE(WaitUntil(
      [&] {
        return server.Received().find(Bytes({IAC, DONT, 1})) != std::string::npos;
      },
      kLimit));
  EXPECT_EQ(comm.Write("\xFFz", 2), 2);
  EXPECT_TRUE(WaitUntil(
      [&] {
        return server.Received().find(Bytes({IAC, IAC}) + "z") != std::string::npos;
      },
      kLimit));
}

}  // namespace qxtest
