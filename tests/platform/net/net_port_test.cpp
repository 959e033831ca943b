// TComm on "rfc2217://" ports: through ser2net in front of a pseudo-terminal (the test holds the
// device side), and against small scripted servers for what ser2net does not show.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "PtyPair.h"
#include "RfcCases.h"
#include "RfcServer.h"
#include "Ser2net.h"
#include "serial/CommInt.h"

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
using namespace qxtest::telnet;
using qxtest::Bytes;
using qxtest::RfcScript;
using qxtest::RfcServer;

// Once the client's settings have come, each piece in a send of its own.
RfcServer Scripted(std::vector<std::string> pieces, std::string after = qxtest::kRfcPurgeBoth) {
  RfcScript s;
  s.after = std::move(after);
  s.pieces = std::move(pieces);
  return RfcServer(std::move(s));
}
}  // namespace

// Commands between data bytes, an IAC pair and a subnegotiation cut across segments: none of
// it is data, and an option nobody asked for is refused.
TEST(NetScripted, TelnetCommandsAmongTheDataAreTakenOutWherever) {
  qxtest::ExpectTelnetBytesTakenOutAndIacDoubled();
}

TEST(NetOpen, EachFailureHasItsKindAndItsOwnPlainSentence) {
  struct Case {
    const char* what;
    std::string name;
    ECommError::Kind kind;
    std::string says;
  };
  RfcServer silent = Scripted({}, "\x01never");  // accepts and never answers
  RfcServer noPortControl = Scripted({Bytes({IAC, DONT, 44})}, "");
  RfcServer otherRate = Scripted({qxtest::RfcAnswers(115200)});
  // A listener whose queue is full: further connects are not answered.
  RfcServer full(RfcScript{.accept = false, .backlog = 0});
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
      {"silent", silent.Url(), K::Other, "did not confirm the port settings within 5 s"},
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

// ---- peers that misbehave ----

namespace {
using Clock = std::chrono::steady_clock;
// Against hangs only: far beyond the longest an Open() may take.
constexpr auto kOpenHangLimit = std::chrono::milliseconds(3 * kNetOpenMaxMs);
constexpr auto kCancelHangLimit = std::chrono::milliseconds(2000);
constexpr auto kWaitHangLimit = std::chrono::milliseconds(3000);
constexpr int kFloodLastsMs = 1000;
constexpr uint64_t kFloodMinBytes = 1 << 20;      // the server did flood
constexpr long kMemoryGrowthMaxBytes = 64 << 20;  // a bound against runaway, not a figure

long ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

long long MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

RfcServer Peer(RfcScript s) { return RfcServer(std::move(s)); }
}  // namespace

// A server that floods from the connection on: Open() keeps its deadline, and still takes the
// answers that come amid the flood.
TEST(NetFlood, DuringTheSetupOpenKeepsItsDeadlineAndStillTakesTheAnswers) {
  struct Case {
    const char* what;
    int confirmAfterMs;
    bool opens;
  };
  for (const Case& c : {Case{"never confirmed", -1, false}, Case{"confirmed late", 1500, true}}) {
    RfcServer server = Peer({.confirmAfterMs = c.confirmAfterMs, .floodInSetup = true});
    TComm comm;
    comm.DeviceName = server.Url();
    const long before = ResidentBytes();
    const auto start = Clock::now();
    try {
      comm.Open();
      EXPECT_TRUE(c.opens) << c.what << ": opened";
      EXPECT_TRUE(comm.Enabled());
      EXPECT_LE(comm.InQueCount(), kCommRxBufferBytes) << c.what;
    } catch (const ECommError& e) {
      EXPECT_FALSE(c.opens) << c.what << ": " << e.what();
      EXPECT_EQ(e.kind(), ECommError::Kind::Other) << c.what;
      EXPECT_NE(std::string(e.what()).find("did not confirm the port settings"), std::string::npos)
          << e.what();
    }
    EXPECT_LT(Clock::now() - start, kOpenHangLimit) << c.what;
    EXPECT_GT(server.DataSent(), kFloodMinBytes) << c.what;
    EXPECT_LT(ResidentBytes() - before, kMemoryGrowthMaxBytes) << c.what;
  }
}

// Data beyond the receive buffer is dropped as an overrun; every call returns, and a wait that
// cannot be met ends at its timeout.
TEST(NetFlood, WhileOpenTheQueueStaysWithinTheReceiveBufferAndWaitsEndInTime) {
  RfcServer server = Peer({.floodAfterFrames = 1});
  TComm comm;
  comm.DeviceName = server.Url();
  comm.Open();
  ASSERT_EQ(comm.Write("go\r", 3), 3);
  ASSERT_TRUE(WaitUntil([&] { return comm.InQueCount() == kCommRxBufferBytes; }))
      << comm.InQueCount();
  const long before = ResidentBytes();
  const auto start = Clock::now();
  int most = 0;
  char buf[100];
  while (MsSince(start) < kFloodLastsMs) {
    most = std::max(most, comm.InQueCount());
    EXPECT_GT(comm.Read(buf, sizeof buf), 0);
    EXPECT_TRUE(comm.WaitForInput(1000));
  }
  EXPECT_LE(most, kCommRxBufferBytes);
  EXPECT_GT(server.DataSent(), kFloodMinBytes);
  const auto waited = Clock::now();
  EXPECT_FALSE(comm.WaitForInput(200, kCommRxBufferBytes));  // never more than the buffer
  EXPECT_LT(Clock::now() - waited, kWaitHangLimit);
  EXPECT_LT(ResidentBytes() - before, kMemoryGrowthMaxBytes);
  EXPECT_EQ(comm.Write("x", 1), 1);
  const auto closing = Clock::now();
  comm.Close();
  EXPECT_LT(Clock::now() - closing, kWaitHangLimit);
}

// The server answers the settings seconds late, as one that serves a client only after the last
// one's connection has run out does.
TEST(NetLate, AServerThatConfirmsTheSettingsLateIsWaitedFor) {
  for (int late : {1500, 4000}) {
    RfcServer server = Peer({.confirmAfterMs = late});
    TComm comm;
    comm.DeviceName = server.Url();
    comm.BaudRate = br3000000;
    EXPECT_NO_THROW(comm.Open()) << late << " ms";
    ASSERT_TRUE(comm.Enabled()) << late << " ms";
    EXPECT_EQ(comm.Write("ping\r", 5), 5);
    EXPECT_TRUE(WaitUntil([&] { return server.Data() == "ping\r"; })) << server.Data();
  }
}

// Asked through SetCancel, an open gives up wherever it is: before the connect, in a connect
// nobody answers, in a setup nobody confirms; the socket goes with it.
TEST(NetCancel, AnOpenGivesUpPromptlyWhenAsked) {
  RfcServer full({.accept = false, .backlog = 0});
  int filler = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(full.Port()));
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  RfcServer silent({.confirmAfterMs = -1});
  struct Case {
    const char* what;
    std::string url;
    int cancelAfterMs;
  };
  const Case cases[] = {{"before the connect", silent.Url(), 0},
                        {"in the connect", full.Url(), 300},
                        {"in the setup", silent.Url(), 300}};
  for (const Case& c : cases) {
    TComm comm;
    comm.DeviceName = c.url;
    const auto cancelAt = Clock::now() + std::chrono::milliseconds(c.cancelAfterMs);
    comm.SetCancel([cancelAt] { return Clock::now() >= cancelAt; });
    try {
      comm.Open();
      ADD_FAILURE() << c.what << ": opened";
    } catch (const ECommError& e) {
      EXPECT_EQ(e.kind(), ECommError::Kind::Cancelled) << c.what << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find("given up"), std::string::npos) << e.what();
    }
    EXPECT_LT(Clock::now() - cancelAt, kCancelHangLimit) << c.what;
    EXPECT_FALSE(comm.Enabled()) << c.what;
  }
  EXPECT_EQ(silent.Clients(), 1);  // not even connected when cancelled before
  ::close(filler);
}
