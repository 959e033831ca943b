// Network ports over Winsock under Wine, against scripted servers in the same program: Telnet's
// bytes among the data, IAC doubled on the way out, a server that hangs up, nothing listening.
// ser2net itself is met by the qxflash cases (net-case).
#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CommInt.h"

namespace {
constexpr int kServerPollMs = 5;    // how soon a scripted server sees that it is to stop
constexpr int kWaitLimitMs = 5000;  // only keeps a broken run from hanging
constexpr unsigned char IAC = 255, SB = 250, SE = 240, WILL = 251, DO = 253, DONT = 254, NOP = 241;

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}
std::string Answers(unsigned baud) {
  return Bytes({IAC,
                DO,
                44,
                IAC,
                SB,
                44,
                101,
                int(baud >> 24),
                int((baud >> 16) & 255),
                int((baud >> 8) & 255),
                int(baud & 255),
                IAC,
                SE,
                IAC,
                SB,
                44,
                112,
                3,
                IAC,
                SE});
}
const std::string kPurgeBoth = Bytes({IAC, SB, 44, 12, 3, IAC, SE});

template <class Cond>
bool WaitUntil(Cond cond) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitLimitMs);
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Takes one client on 127.0.0.1; once the client's settings have come, sends each piece in a
// send of its own; then keeps what the client sends until it leaves, or hangs up (hangUp).
class ScriptedServer {
 public:
  ScriptedServer(std::vector<std::string> pieces, bool hangUp) {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
    listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(listener_, 1);
    thread_ = std::thread([this, pieces, hangUp] { Serve(pieces, hangUp); });
  }
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
    ::closesocket(listener_);
    ::WSACleanup();
  }
  std::string Url() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }
  std::string Received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

 private:
  bool Readable(SOCKET s) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval t{0, kServerPollMs * 1000};
    return ::select(0, &set, nullptr, nullptr, &t) > 0;
  }
  bool Take(SOCKET c) {  // false once the client has gone
    if (!Readable(c)) return true;
    char buf[512];
    const int n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    received_.append(buf, static_cast<size_t>(n));
    return true;
  }
  void Serve(const std::vector<std::string>& pieces, bool hangUp) {
    while (!stop_ && !Readable(listener_)) {
    }
    if (stop_) return;
    SOCKET c = ::accept(listener_, nullptr, nullptr);
    while (!stop_ && Received().find(kPurgeBoth) == std::string::npos)
      if (!Take(c)) break;
    for (const std::string& piece : pieces) {
      ::send(c, piece.data(), static_cast<int>(piece.size()), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    while (!hangUp && !stop_ && Take(c)) {
    }
    ::closesocket(c);
  }

  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::string received_;
};
}  // namespace

TEST(NetWine, TelnetBytesAmongTheDataNeverShowAndIacIsDoubledOnTheWayOut) {
  ScriptedServer server({Answers(115200), "A" + Bytes({IAC}), Bytes({IAC}) + "B",
                         Bytes({IAC, NOP}) + "C" + Bytes({IAC, SB, 44}), Bytes({107, 0x30, IAC}),
                         Bytes({SE}) + "D", Bytes({IAC, WILL, 1}) + "E"},
                        false);
  TComm comm;
  comm.DeviceName = server.Url();
  comm.Open();
  EXPECT_TRUE(WaitUntil([&] { return comm.InQueCount() == 6; })) << comm.InQueCount();
  char buf[16];
  EXPECT_EQ(std::string(buf, static_cast<size_t>(comm.Read(buf, sizeof buf))),
            "A" + Bytes({IAC}) + "BCDE");
  EXPECT_TRUE(WaitUntil([&] {
    return server.Received().find(Bytes({IAC, DONT, 1})) != std::string::npos;
  }));
  EXPECT_EQ(comm.Write("\xFFz", 2), 2);
  EXPECT_TRUE(WaitUntil([&] {
    return server.Received().find(Bytes({IAC, IAC}) + "z") != std::string::npos;
  }));
}

TEST(NetWine, AServerThatHangsUpIsTheDeviceGoneWithTheNetworkInItsSentence) {
  ScriptedServer server({Answers(115200)}, true);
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
  ScriptedServer silent({}, false);  // takes the settings, answers nothing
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
