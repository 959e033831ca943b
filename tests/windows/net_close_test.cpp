// The network port's close, over and over, against peers that hang up the moment our side is
// shut: the race that once killed Wine's server (its poll of one socket held in two sets of a
// select() met the peer's close between its looks) and left the program waiting for it for
// ever. A dead server shows as this program never reaching its end line; wine-run notices it
// and fails the case with the server's own words.
#include <gtest/gtest.h>
#include <winsock2.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "net/NetSocket.h"
#include "serial/CommInt.h"

namespace {
// Only bounds: a loaded machine (the suite runs cases side by side) slows Wine's server well
// beyond the port's own times.
constexpr int kConnectLimitMs = 10000;
constexpr int kHangUpLimitMs = 10000;
}  // namespace

// The port's own open and close through ser2net (tests/windows/net-case).
TEST(NetCloseWine, EveryCloseThroughSer2netEnds) {
  constexpr int kRounds = 150;
  const char* url = std::getenv("QX_TEST_NET");
  ASSERT_NE(url, nullptr) << "run through tests/windows/net-case (QX_TEST_NET names ser2net)";
  int unanswered = 0;
  for (int i = 0; i < kRounds; ++i) {
    TComm comm;
    comm.DeviceName = url;
    try {
      comm.Open();
    } catch (const ECommError& e) {
      // A connect that a loaded machine lets time out is not what this case looks at.
      ASSERT_EQ(e.OsError(), WSAETIMEDOUT) << "round " << i << ": " << e.what();
      ++unanswered;
      continue;
    }
    comm.Close();
    ASSERT_FALSE(comm.Enabled()) << "round " << i;
  }
  EXPECT_LE(unanswered, kRounds / 10) << unanswered << " of " << kRounds << " connects timed out";
}

// The close's calls alone against hangup_peer (tests/windows/hangup-case), whose hang-ups are
// spread over our wait: with both sets the old waits lost the server in about half of the runs
// of this many rounds.
TEST(NetCloseWine, EveryWaitForAHangUpEnds) {
  constexpr int kRounds = 2000;
  const char* port = std::getenv("QX_TEST_HANGUP_PORT");
  ASSERT_NE(port, nullptr) << "run through tests/windows/hangup-case";
  int unanswered = 0;
  for (int i = 0; i < kRounds; ++i) {
    const netsock::Connected c =
        netsock::Connect("127.0.0.1", static_cast<uint16_t>(std::atoi(port)), kConnectLimitMs);
    if (c.failure == netsock::Failure::NoAnswer) {
      ++unanswered;  // as above: a connect timed out on a loaded machine
      continue;
    }
    ASSERT_NE(c.sock, netsock::kNone) << "round " << i << ": " << c.osText;
    netsock::ShutdownSend(c.sock);
    bool hungUp = false;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kHangUpLimitMs);
    while (!hungUp && std::chrono::steady_clock::now() < deadline) {
      netsock::Wait(c.sock, false, kHangUpLimitMs);
      char buf[64];
      int err = 0;
      hungUp = netsock::Receive(c.sock, buf, sizeof buf, err) < 0;
    }
    netsock::Close(c.sock);
    ASSERT_TRUE(hungUp) << "round " << i << ": the peer's hang-up was never seen";
  }
  EXPECT_LE(unanswered, kRounds / 10) << unanswered << " of " << kRounds << " connects timed out";
}
