// Network ports over Winsock under Wine, against scripted servers in the same program: Telnet's
// bytes among the data, IAC doubled on the way out, a server that hangs up, nothing listening.
// ser2net itself is met by the qxflash cases (net-case).
#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "RfcCases.h"
#include "RfcServer.h"
#include "TestSupport.h"
#include "serial/CommInt.h"

namespace {
using namespace qxtest::telnet;
using qxtest::Bytes;
using qxtest::RfcScript;
using qxtest::RfcServer;

constexpr auto kWaitLimit = std::chrono::seconds(5);  // only keeps a broken run from hanging

bool WaitUntil(const std::function<bool()>& done) { return qxtest::WaitUntil(done, kWaitLimit); }

// Once the client's settings have come, sends each piece in a send of its own; then keeps what
// the client sends until it leaves, or hangs up (hangUp).
RfcScript Raw(std::vector<std::string> pieces, bool hangUp) {
  return {.after = qxtest::kRfcPurgeBoth, .pieces = std::move(pieces), .hangUp = hangUp};
}
}  // namespace

TEST(NetWine, TelnetBytesAmongTheDataNeverShowAndIacIsDoubledOnTheWayOut) {
  qxtest::ExpectTelnetBytesTakenOutAndIacDoubled();
}

TEST(NetWine, AServerThatHangsUpIsTheDeviceGoneWithTheNetworkInItsSentence) {
  RfcServer server(Raw({qxtest::RfcAnswers(115200)}, true));
  TComm comm;
  comm.DeviceName = server.Url();
  comm.Open();
  EXPECT_TRUE(WaitUntil([&] { return comm.InQueCount() < 0; }));
  EXPECT_TRUE(comm.WaitForInput(60000));  // ends at once
  try {
    comm.Write("x", 1);
    FAIL() << "a write over a lost connection did not raise";
  } catch (const ECommError& e) {
    EXPECT_EQ(e.kind(), ECommError::Kind::Gone);
    EXPECT_NE(std::string(e.what()).find("was lost"), std::string::npos) << e.what();
  }
}

TEST(NetWine, APortWhereNothingListensIsRefusedInPlainWords) {
  TComm comm;
  comm.DeviceName = "rfc2217://127.0.0.1:9";
  try {
    comm.Open();
    FAIL() << "opened";
  } catch (const ECommError& e) {
    EXPECT_EQ(e.kind(), ECommError::Kind::NoSuchPort);
    EXPECT_NE(std::string(e.what()).find("(connection refused)"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(comm.Enabled());
}

// Asked through SetCancel, an open gives up in a connect nobody answers (a listener whose queue
// is full) and in a setup nobody confirms.
TEST(NetWine, AnOpenGivesUpPromptlyWhenAsked) {
  constexpr auto kCancelHangLimit = std::chrono::milliseconds(2000);
  constexpr int kCancelAfterMs = 300;
  RfcServer silent({.confirmAfterMs = -1});  // takes the settings, answers nothing
  SOCKET full = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  ::bind(full, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(full, reinterpret_cast<sockaddr*>(&a), &len);
  ::listen(full, 0);
  SOCKET filler = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string fullUrl = "rfc2217://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  for (const std::string& url : {fullUrl, silent.Url()}) {
    TComm comm;
    comm.DeviceName = url;
    const auto cancelAt =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kCancelAfterMs);
    comm.SetCancel([cancelAt] { return std::chrono::steady_clock::now() >= cancelAt; });
    try {
      comm.Open();
      ADD_FAILURE() << url << ": opened";
    } catch (const ECommError& e) {
      EXPECT_EQ(e.kind(), ECommError::Kind::Cancelled) << url << ": " << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - cancelAt, kCancelHangLimit) << url;
    EXPECT_FALSE(comm.Enabled());
  }
  ::closesocket(filler);
  ::closesocket(full);
}
