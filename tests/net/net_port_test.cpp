// TComm on "rfc2217://" ports: through ser2net in front of a pseudo-terminal (the test holds the
// device side), and against small scripted servers for what ser2net does not show.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "CommInt.h"
#include "PtyPair.h"
#include "Ser2net.h"

namespace {
std::string AllByteValues() {
  std::string s;
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  return s;
}

struct NetPort : ::testing::Test {
  PtyPair device;
  std::unique_ptr<Ser2net> server;
  TComm comm;
  void SetUp() override {
    SKIP_WITHOUT_SER2NET();
    server = std::make_unique<Ser2net>(device.SlavePath());
    ASSERT_TRUE(server->Running()) << server->Log();
    comm.DeviceName = server->Url();
    comm.BaudRate = br115200;
    comm.Open();
  }
  std::string ReadAll(size_t want) {
    std::string got;
    char buf[600];
    WaitUntil([&] {
      int n = comm.Read(buf, sizeof buf);
      got.append(buf, static_cast<size_t>(n));
      return got.size() >= want;
    });
    return got;
  }
};
}  // namespace

TEST_F(NetPort, DataIsEightBitCleanBothWaysAndTelnetNeverShowsAsData) {
  EXPECT_EQ(comm.InQueCount(), 0);  // the server's negotiation is not data
  const std::string all = AllByteValues() + AllByteValues();  // IAC, CR NUL, CR LF among them
  device.Send(all);
  ASSERT_TRUE(WaitUntil([&] { return comm.InQueCount() == 512; })) << comm.InQueCount();
  char three[3];
  EXPECT_EQ(comm.Read(three, 3), 3);  // at most n, the rest stays queued
  EXPECT_EQ(comm.InQueCount(), 509);
  EXPECT_EQ(std::string(three, 3) + ReadAll(509), all);

  EXPECT_EQ(comm.Write(all.data(), static_cast<int>(all.size())), 512);
  EXPECT_EQ(device.Receive(512), all);
}

TEST_F(NetPort, TheRateIsSetByTheTimeOpenReturnsAndSeenByTheDevice) {
  EXPECT_EQ(device.SlaveSpeed(), B115200);
  comm.Close();
  comm.BaudRate = br3000000;
  comm.Open();
  EXPECT_EQ(device.SlaveSpeed(), B3000000);
  comm.Close();
  comm.BaudRate = br115200;
  comm.Open();
  EXPECT_EQ(device.SlaveSpeed(), B115200);
}

TEST_F(NetPort, StaleInputIsDroppedAtOpenAndByTheInputDiscardOnly) {
  comm.Close();
  device.Send("stale reply");
  comm.Open();
  EXPECT_FALSE(comm.WaitForInput(50));
  EXPECT_EQ(comm.InQueCount(), 0);

  device.Send("old");
  ASSERT_TRUE(WaitUntil([&] { return comm.InQueCount() == 3; }));
  comm.PurgeOut();
  comm.PurgeIn();
  EXPECT_EQ(comm.InQueCount(), 0);
  // As a request and its reply: the server discards before it passes on what follows.
  EXPECT_EQ(comm.Write("ping", 4), 4);
  EXPECT_EQ(device.Receive(4), "ping");
  device.Send("pong");
  EXPECT_EQ(ReadAll(4), "pong");
  EXPECT_NO_THROW(comm.SetDTR());  // a pseudo-terminal has no modem lines: not confirmed
}

TEST_F(NetPort, WaitForInputWakesOnArrivalAndOnGrowth) {
  EXPECT_FALSE(comm.WaitForInput(20));
  device.Send("ab");
  EXPECT_TRUE(comm.WaitForInput(2000));
  ASSERT_TRUE(WaitUntil([&] { return comm.InQueCount() == 2; }));
  EXPECT_FALSE(comm.WaitForInput(20, 2));
  device.Send("c");
  EXPECT_TRUE(comm.WaitForInput(2000, 2));
  EXPECT_EQ(comm.InQueCount(), 3);
}

TEST_F(NetPort, AStoppedServerIsTheDeviceGoneWithTheNetworkInItsSentence) {
  server->Stop();
  EXPECT_TRUE(WaitUntil([&] { return comm.InQueCount() < 0; }));
  EXPECT_TRUE(comm.WaitForInput(60000));  // ends at once
  try {
    comm.Write("x", 1);
    FAIL() << "a write over a lost connection did not raise";
  } catch (const ECommError& e) {
    EXPECT_EQ(e.kind(), ECommError::Kind::Gone);
    EXPECT_NE(std::string(e.what()).find("network connection to " + server->Url() + " was lost"),
              std::string::npos)
        << e.what();
  }
  char b;
  EXPECT_THROW(comm.Read(&b, 1), ECommError);
}

// ser2net keeps one client per port (max-connections 1): a second one is told "Port already in
// use" and hung up on; the first keeps the port.
TEST_F(NetPort, ASecondClientIsToldThePortIsBusyAndTheFirstKeepsIt) {
  TComm second;
  second.DeviceName = server->Url();
  try {
    second.Open();
    FAIL() << "a second client was let in";
  } catch (const ECommError& e) {
    EXPECT_EQ(e.kind(), ECommError::Kind::Busy);
    EXPECT_NE(std::string(e.what()).find("Port already in use"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(second.Enabled());
  device.Send("still mine");
  EXPECT_EQ(ReadAll(10), "still mine");

  comm.Close();
  EXPECT_TRUE(WaitUntil([&] {
    try {
      second.Open();
    } catch (const ECommError&) {
    }
    return second.Enabled();
  }));
}

// ---- scripted servers ----

namespace {
constexpr uint8_t IAC = 255, SB = 250, SE = 240, WILL = 251, DO = 253, DONT = 254, NOP = 241;
constexpr int kScriptTimeoutMs = 5000;
constexpr int kServerPollMs = 5;  // how soon a scripted server sees that it is to stop

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}
// The server's answers to our settings: the rate, and the purge of both buffers.
std::string Answers(uint32_t baud) {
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

// Listens on 127.0.0.1, takes one client; once the client's bytes hold `after`, sends each piece
// of `pieces` in a send of its own, then keeps what the client sends until it leaves.
class ScriptedServer {
 public:
  ScriptedServer(std::string after, std::vector<std::string> pieces, int backlog = 1) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(listener_, backlog);
    if (pieces.empty() && after.empty()) return;  // never accepts
    thread_ = std::thread([this, after, pieces] { Serve(after, pieces); });
  }
  ~ScriptedServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  std::string Url() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }
  std::string Received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

 private:
  void Serve(const std::string& after, const std::vector<std::string>& pieces) {
    pollfd p{listener_, POLLIN, 0};
    while (!stop_ && ::poll(&p, 1, kServerPollMs) == 0) {
    }
    if (stop_) return;
    int c = ::accept(listener_, nullptr, nullptr);
    auto take = [&](int ms) {
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, ms) <= 0) return true;
      char buf[512];
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return false;
      std::lock_guard<std::mutex> lock(mutex_);
      received_.append(buf, static_cast<size_t>(n));
      return true;
    };
    while (!stop_ && Received().find(after) == std::string::npos)
      if (!take(kServerPollMs)) break;
    for (const std::string& piece : pieces) {
      ::send(c, piece.data(), piece.size(), MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // pieces in segments of their own
    }
    while (!stop_ && take(kServerPollMs)) {
    }
    ::close(c);
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::string received_;
};
}  // namespace

// Commands between data bytes, an IAC pair and a subnegotiation cut across segments: none of
// it is data, and an option nobody asked for is refused.
TEST(NetScripted, TelnetCommandsAmongTheDataAreTakenOutWherever) {
  ScriptedServer server(kPurgeBoth,
                        {Answers(115200), "A" + Bytes({IAC}), Bytes({IAC}) + "B",
                         Bytes({IAC, NOP}) + "C" + Bytes({IAC, SB, 44}), Bytes({107, 0x30, IAC}),
                         Bytes({SE}) + "D", Bytes({IAC, WILL, 1}) + "E"});
  TComm comm;
  comm.DeviceName = server.Url();
  comm.Open();
  EXPECT_TRUE(WaitUntil([&] { return comm.InQueCount() == 6; }, kScriptTimeoutMs));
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

TEST(NetOpen, EachFailureHasItsKindAndItsOwnPlainSentence) {
  struct Case {
    const char* what;
    std::string name;
    ECommError::Kind kind;
    std::string says;
  };
  ScriptedServer silent("\x01never", {});  // accepts and never answers
  ScriptedServer noPortControl("", {Bytes({IAC, DONT, 44})});
  ScriptedServer otherRate(kPurgeBoth, {Answers(115200)});
  // A listener whose queue is full: further connects are not answered.
  ScriptedServer full("", {}, 0);
  int filler = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(full.Port()));
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string refused = "rfc2217://127.0.0.1:" + std::to_string(Ser2net::FreePort());
  using K = ECommError::Kind;
  const Case cases[] = {
      {"no port", "rfc2217://box", K::NoSuchPort, "is not of the form rfc2217://HOST:PORT"},
      {"port 0", "rfc2217://box:0", K::NoSuchPort, "is not of the form"},
      {"port too big", "rfc2217://box:65536", K::NoSuchPort, "is not of the form"},
      {"no host", "rfc2217://:4001", K::NoSuchPort, "is not of the form"},
      {"no such host", "rfc2217://no-such-host.invalid:4001", K::NoSuchPort,
       "No network host no-such-host.invalid"},
      {"refused", refused, K::NoSuchPort, "(connection refused): check the TCP port number"},
      {"timed out", full.Url(), K::Other, "No answer from " + full.Url() + " within 3 s"},
      {"silent", silent.Url(), K::Other, "did not confirm the port settings within 2000 ms"},
      {"no port control", noPortControl.Url(), K::Other, "offers no serial port control"},
      {"other rate", otherRate.Url(), K::Other, "does not take 3000000 baud"},
  };
  for (const Case& c : cases) {
    TComm comm;
    comm.DeviceName = c.name;
    comm.BaudRate = br3000000;
    try {
      comm.Open();
      ADD_FAILURE() << c.what << ": opened";
    } catch (const ECommError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.what << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos)
          << c.what << ": " << e.what();
      EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << c.what;
    }
    EXPECT_FALSE(comm.Enabled()) << c.what;
    EXPECT_LT(comm.InQueCount(), 0) << c.what;
  }
  ::close(filler);
}
