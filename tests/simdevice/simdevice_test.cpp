// The simulated analyzer, driven through the project's serial port as the tool drives it: on its
// pseudo-terminal and on the port inside the process, which must look the same to the tool.
#include "SimDevice.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "serial/CommInt.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {
constexpr int kReplyTimeoutMs = 2000;     // a reply that should come; generous against hangs
constexpr int kSilenceMs = 150;           // a reply that should not come has had its chance by then
constexpr int kDroppedReplyWaitMs = 500;  // the tool's own wait for a data reply
constexpr int kBusyLatencyMs = 1000;      // long enough that the test outpaces it

std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s;
  for (uint8_t b : bytes) {
    s += kDigits[b >> 4];
    s += kDigits[b & 0xF];
  }
  return s;
}

uint8_t Xor(const std::vector<uint8_t>& bytes) {
  uint8_t x = 0;
  for (uint8_t b : bytes) x ^= b;
  return x;
}

std::string DataFrame(int target, uint32_t addr, const std::vector<uint8_t>& data,
                      int checksumFlip = 0) {
  char header[16];
  std::snprintf(header, sizeof header, "%02X%06X02%04X", target, addr,
                static_cast<unsigned>(data.size()));
  return header + Hex(data) + Hex({static_cast<uint8_t>(Xor(data) ^ checksumFlip)}) + "\r";
}

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

// The tool's side of the link.
struct Port {
  TComm comm;

  void Open(const std::string& path, TBaudRate rate) {
    comm.Close();
    comm.DeviceName = path;
    comm.BaudRate = rate;
    comm.Open();
  }
  void Send(const std::string& s) {
    comm.PurgeIn();
    ASSERT_EQ(comm.Write(s.data(), static_cast<int>(s.size())), static_cast<int>(s.size()));
  }
  // Whatever arrives until `want` bytes are in, or the time is up.
  std::string Receive(size_t want, int timeoutMs = kReplyTimeoutMs) {
    std::string got;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got.size() < want) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) break;
      comm.WaitForInput(static_cast<int>(left.count()));
      int n = comm.InQueCount();
      if (n < 0) break;
      char buf[512];
      int r = comm.Read(buf, std::min<int>(n, sizeof buf));
      got.append(buf, static_cast<size_t>(r));
    }
    return got;
  }
  std::string Ask(const std::string& s, size_t want) {
    Send(s);
    return Receive(want);
  }
  // A reply line (ended by LF), as long as it takes.
  std::string AskLine(const std::string& s) {
    Send(s);
    std::string got;
    while (got.find('\n') == std::string::npos) {
      std::string more = Receive(1);
      if (more.empty()) break;
      got += more;
    }
    return got;
  }
  bool Silent() { return Receive(1, kSilenceMs).empty(); }
};

struct Sim : ::testing::Test {
  SimTransport transport = SimTransport::Pty;
  std::unique_ptr<SimDevice> dev;
  Port port;

  void Run(SimOptions o = {}) {
    o.startInBoot = o.startInBoot || bootDefault;
    dev = std::make_unique<SimDevice>(o, transport);
    dev->Start();
    port.Open(dev->PortPath(), dev->InBoot() ? br115200 : br3000000);
  }
  bool bootDefault = true;
  std::string ReadBlock(int target, uint32_t addr, int timeoutMs = kReplyTimeoutMs) {
    char f[20];
    std::snprintf(f, sizeof f, "%02X%06X030080\r", target, addr);
    port.Send(f);
    return port.Receive(258, timeoutMs);
  }
};

// The tests that hold for either transport.
struct SimOn : Sim, ::testing::WithParamInterface<SimTransport> {
  void SetUp() override { transport = GetParam(); }
};

bool EventuallyTrue(const std::function<bool()>& cond) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(kReplyTimeoutMs);
  while (!cond()) {
    if (Clock::now() > deadline) return false;
    usleep(1000);
  }
  return true;
}
}  // namespace

TEST_P(SimOn, HandshakeFromApplicationToBootloaderAndBack) {
  bootDefault = false;
  Run();
  EXPECT_FALSE(dev->InBoot());
  std::string status = port.AskLine("READSTATUS\r\n");
  EXPECT_EQ(status.rfind("CAN-ANALYZER VER", 0), 0u) << status;
  EXPECT_EQ(status.substr(status.size() - 2), "\r\n");

  port.Send("GO_TO_BOOT\r\n");
  EXPECT_TRUE(EventuallyTrue([&] { return dev->InBoot(); }));
  EXPECT_TRUE(port.Silent());

  // The tool closes and reopens at the bootloader's rate, as the handshake does.
  port.comm.Close();
  usleep(20000);
  port.Open(dev->PortPath(), br115200);
  std::string boot = port.AskLine("00000000500000\r");
  EXPECT_EQ(boot.rfind("BOOT VER", 0), 0u) << boot;

  port.Send("0003F000410000\r");
  EXPECT_TRUE(port.Silent());
  EXPECT_FALSE(dev->InBoot());
  EXPECT_EQ(dev->Frames(), (std::vector<std::string>{"READSTATUS", "GO_TO_BOOT", "00000000500000",
                                                     "0003F000410000"}));
}

TEST_P(SimOn, ReadReplyCarriesMemoryAndXorWithoutTerminator) {
  Run();
  const auto block = Pattern(128, 3);
  dev->SetMemory(0, 0x8000, block);
  EXPECT_EQ(ReadBlock(0, 0x8000), Hex(block) + Hex({Xor(block)}));
  EXPECT_TRUE(port.Silent());  // nothing follows the checksum

  dev->SetProtectWord(0x00000102);
  EXPECT_EQ(ReadBlock(0, 0x3F000).substr(0, 8), "00000102");
  EXPECT_EQ(ReadBlock(1, 0x1FF80), std::string(256, 'F') + "00");  // erased
  EXPECT_EQ(dev->BlocksServed(), 3);
}

TEST_P(SimOn, WriteIsAcknowledgedStoredAndReadBack) {
  Run();
  const auto data = Pattern(128, 0x41);
  std::string ack = port.AskLine(DataFrame(0, 0x8080, data));
  ASSERT_GE(ack.size(), 7u);
  EXPECT_EQ(ack.substr(3, 4), "O.K.");
  EXPECT_EQ(ReadBlock(0, 0x8080), Hex(data) + Hex({Xor(data)}));
  EXPECT_EQ(dev->ForeignWrites(), 0);

  // A wrong checksum is refused and stores nothing.
  ack = port.AskLine(DataFrame(0, 0x8100, data, 0x01));
  ASSERT_GE(ack.size(), 7u);
  EXPECT_NE(ack.substr(3, 4), "O.K.");
  auto mem = dev->Memory(0);
  EXPECT_TRUE(
      std::all_of(mem.begin() + 0x8100, mem.begin() + 0x8180, [](uint8_t b) { return b == 0xFF; }));

  // Writes outside region 0 of target 0 are counted, erases too.
  EXPECT_EQ(port.AskLine(DataFrame(0, 0x23FC0, data)).substr(3, 4), "O.K.");  // runs past it
  EXPECT_EQ(port.AskLine(DataFrame(1, 0x100, data)).substr(3, 4), "O.K.");
  EXPECT_EQ(port.AskLine("01000000040000\r").substr(3, 4), "O.K.");
  EXPECT_EQ(dev->Memory(1), std::vector<uint8_t>(0x20000, 0xFF));
  EXPECT_EQ(dev->ForeignWrites(), 3);
}

// Input the device answers with nothing; the next good request is still served.
TEST_P(SimOn, IgnoredInputGetsNoAnswer) {
  struct Case {
    const char* what;
    bool boot;
    TBaudRate rate;
    std::string bytes;
    bool recorded;
  };
  const std::vector<uint8_t> block(128, 0x11);
  const Case cases[] = {
      {"status request at the bootloader's rate", false, br115200, "READSTATUS\r\n", false},
      {"boot request at the application's rate", true, br3000000, "00000000500000\r", false},
      {"lower-case hex", true, br115200, "0000800003008a\r", true},
      {"request too short", true, br115200, "000080000300\r", true},
      {"data frame one digit short", true, br115200, DataFrame(0, 0x8000, block).erase(20, 1),
       true},
      {"read past the target's end", true, br115200, "011FFFC0030080\r", true},
      {"no such target", true, br115200, "02000000030080\r", true},
      {"unknown command", true, br115200, "00000000770000\r", true},
      {"erase of target 0", true, br115200, "00000000040000\r", true},
      {"unknown application command", false, br3000000, "HELLO\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimOptions o;
    o.startInBoot = c.boot;
    SimDevice d(o, transport);
    d.Start();
    port.Open(d.PortPath(), c.rate);
    port.Send(c.bytes);
    EXPECT_TRUE(port.Silent());
    EXPECT_EQ(d.Frames().size(), c.recorded ? 1u : 0u);
    EXPECT_EQ(d.Memory(0), SimDevice().Memory(0));
    // At the right rate the device answers again.
    port.Open(d.PortPath(), c.boot ? br115200 : br3000000);
    std::string reply = port.AskLine(c.boot ? "00000000500000\r" : "READSTATUS\r\n");
    EXPECT_EQ(reply.rfind(c.boot ? "BOOT VER" : "CAN-ANALYZER VER", 0), 0u) << reply;
    port.comm.Close();
  }
}

TEST_P(SimOn, EveryNthFaultHitsTheNthReplyOnly) {
  SimOptions o;
  o.dropAckEvery = 2;
  o.nakEvery = 3;
  o.dropDataEvery = 3;
  o.corruptChecksumEvery = 2;
  Run(o);
  const auto data = Pattern(128, 9);
  // Acknowledgements 1..4: good, dropped (stored all the same), refused, dropped.
  EXPECT_EQ(port.AskLine(DataFrame(0, 0x8000, data)).substr(3, 4), "O.K.");
  port.Send(DataFrame(0, 0x8080, data));
  EXPECT_TRUE(port.Silent());
  EXPECT_EQ(port.AskLine(DataFrame(0, 0x8100, data)).substr(3, 4), "ERR.");
  port.Send(DataFrame(0, 0x8180, data));
  EXPECT_TRUE(port.Silent());
  auto mem = dev->Memory(0);
  EXPECT_EQ(std::vector<uint8_t>(mem.begin() + 0x8080, mem.begin() + 0x8100), data);
  EXPECT_EQ(std::vector<uint8_t>(mem.begin() + 0x8100, mem.begin() + 0x8180),
            std::vector<uint8_t>(128, 0xFF));

  // Data replies 1..6: corrupt hits the 2nd, 4th, 6th, drop the 3rd and 6th.
  const std::string good = Hex(data) + Hex({Xor(data)});
  const char* expected[] = {"good", "bad", "none", "bad", "good", "none"};
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i + 1);
    std::string r = ReadBlock(0, 0x8000, kDroppedReplyWaitMs);
    std::string kind = r.empty()                                 ? "none"
                       : r == good                               ? "good"
                       : r.substr(0, 256) == good.substr(0, 256) ? "bad"
                                                                 : r;
    EXPECT_EQ(kind, expected[i]);
  }
}

// A device that listens at another rate hears nothing the tool sends at the usual one.
TEST_F(Sim, WrongRateDeviceAnswersOnlyAtItsOwnRate) {
  SimOptions o;
  o.bootBaud = 57600;
  Run(o);
  port.Send("00000000500000\r");
  EXPECT_TRUE(port.Silent());
  port.comm.Close();

  // The same request at the device's own rate (beyond what the tool's port offers).
  const int fd = ::open(dev->PortPath().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  termios tio{};
  ASSERT_EQ(::tcgetattr(fd, &tio), 0);
  ::cfmakeraw(&tio);
  ::cfsetispeed(&tio, B57600);
  ::cfsetospeed(&tio, B57600);
  ASSERT_EQ(::tcsetattr(fd, TCSANOW, &tio), 0);
  ASSERT_EQ(::write(fd, "00000000500000\r", 15), 15);
  std::string reply;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kReplyTimeoutMs);
  while (reply.find('\n') == std::string::npos && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    char buf[64];
    if (::poll(&p, 1, 10) > 0 && (p.revents & POLLIN)) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) reply.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  EXPECT_EQ(reply.rfind("BOOT VER", 0), 0u) << reply;
}

TEST_P(SimOn, GarbageEveryNthGoesBeforeThatReplyOnly) {
  SimOptions o;
  o.garbageBefore = "\xFF~";
  o.garbageEvery = 2;
  Run(o);
  EXPECT_EQ(port.AskLine("00000000500000\r"), "BOOT VER 1.07\r\n");
  EXPECT_EQ(port.AskLine("00000000500000\r"), "\xFF~BOOT VER 1.07\r\n");
  EXPECT_EQ(port.AskLine("00000000500000\r"), "BOOT VER 1.07\r\n");
  EXPECT_EQ(dev->FaultsInjected(), 1);
}

// Random faults: every reply spoilt at 1000 per mille, both ways, the write stored all the same;
// the same seed spoils the same replies.
TEST_P(SimOn, RandomFaultsDropOrCorruptAndRepeatWithTheirSeed) {
  SimOptions o;
  o.faultPerMille = 1000;
  Run(o);
  const auto data = Pattern(128, 0x21);
  dev->SetMemory(0, 0x8000, data);
  const std::string good = Hex(data) + Hex({Xor(data)});
  int dropped = 0, corrupted = 0;
  for (int i = 0; i < 12; ++i) {
    const std::string r = ReadBlock(0, 0x8000, kSilenceMs);
    EXPECT_NE(r, good);
    if (r.empty()) ++dropped;
    if (r.size() == 258 && r.substr(0, 256) == good.substr(0, 256)) ++corrupted;
  }
  EXPECT_GT(dropped, 0);
  EXPECT_GT(corrupted, 0);
  EXPECT_EQ(dropped + corrupted, 12);
  port.Send(DataFrame(0, 0x8080, data));
  const std::string ack = port.Receive(9, kSilenceMs);
  EXPECT_TRUE(ack.empty() || ack == "02 O.k.\r\n") << ack;
  auto mem = dev->Memory(0);
  EXPECT_EQ(std::vector<uint8_t>(mem.begin() + 0x8080, mem.begin() + 0x8100), data);
  EXPECT_EQ(dev->FaultsInjected(), 13);

  // A third of the replies spoilt: the pattern of good and spoilt is the seed's.
  auto pattern = [&](uint32_t seed) {
    SimOptions r;
    r.startInBoot = true;
    r.faultPerMille = 333;
    r.faultSeed = seed;
    SimDevice d(r, transport);
    d.Start();
    port.Open(d.PortPath(), br115200);
    std::string seen;
    for (int i = 0; i < 15; ++i) {
      port.Send("00008000030080\r");
      seen += port.Receive(258, kSilenceMs).size() == 258 ? 'r' : '-';
    }
    port.comm.Close();
    return seen;
  };
  const std::string first = pattern(7);
  EXPECT_EQ(pattern(7), first);
  EXPECT_NE(first.find('-'), std::string::npos) << first;
  EXPECT_NE(first.find('r'), std::string::npos) << first;
}

TEST_P(SimOn, SplitRepliesWithGarbageArriveWhole) {
  SimOptions o;
  o.splitPieces = 3;
  o.splitGapMs = 20;
  o.garbageBefore = "\r\n??";
  Run(o);
  EXPECT_EQ(port.Ask("00000000500000\r", 4 + 15), "\r\n??BOOT VER 1.07\r\n");
}

// A device that is busy answering still receives: what the tool sends meanwhile is logged at
// once (and stamped with its own arrival for pacing), before the pending reply goes out.
TEST_P(SimOn, FramesSentWhileTheDeviceIsBusyAreLoggedAtOnce) {
  SimOptions o;
  o.replyLatencyMs = kBusyLatencyMs;
  Run(o);
  port.Send("00000000500000\r");
  ASSERT_TRUE(EventuallyTrue([&] { return dev->Frames().size() == 1; }));
  ASSERT_EQ(port.comm.Write("00008000030080\r", 15), 15);
  ASSERT_TRUE(EventuallyTrue([&] { return dev->Frames().size() == 2; }));
  EXPECT_EQ(port.comm.InQueCount(), 0);  // the first reply is still held back
  EXPECT_EQ(port.Receive(15 + 258, 3 * kBusyLatencyMs).substr(0, 15), "BOOT VER 1.07\r\n");
}

TEST_P(SimOn, PacedReplyTakesItsWireTime) {
  SimOptions o;
  o.paced = true;
  Run(o);
  const auto t0 = Clock::now();
  ASSERT_EQ(ReadBlock(0, 0x8000).size(), 258u);
  // 15 request characters, then 258 reply characters, 10 bits each at 115200 baud.
  EXPECT_GE(Clock::now() - t0, std::chrono::microseconds((15 + 258) * 10 * 1000000LL / 115200));
}

TEST_P(SimOn, UnplugAfterBlocksVanishesAtTheNextBlock) {
  SimOptions o;
  o.unplugAfterBlocks = 1;
  Run(o);
  EXPECT_EQ(ReadBlock(0, 0x8000).size(), 258u);
  port.Send("00008080030080\r");
  EXPECT_TRUE(EventuallyTrue([&] { return port.comm.InQueCount() < 0; }));
  if (transport == SimTransport::Pty) {
    EXPECT_FALSE(fs::exists(dev->SlavePath()));
  }
  EXPECT_EQ(dev->BlocksServed(), 1);
  // The port has gone for good: the tool finds none at the next open.
  port.comm.Close();
  try {
    port.Open(dev->PortPath(), br115200);
    ADD_FAILURE() << "an unplugged device opened again";
  } catch (const ECommError&) {
  }
}

TEST_F(Sim, UnplugOnDemandAndStopLeaveDumpAndRemoveLink) {
  char tmpl[] = "/tmp/qxsimtestXXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  SimOptions o;
  o.linkPath = (dir / "port").string();
  o.dumpPath = (dir / "dump.bin").string();
  o.logPath = (dir / "frames.log").string();
  fs::create_symlink(dir / "gone", o.linkPath);  // stale link of an earlier run
  Run(o);
  EXPECT_EQ(fs::read_symlink(o.linkPath), dev->SlavePath());

  SimOptions clash = o;
  clash.dumpPath.clear();
  clash.logPath.clear();
  EXPECT_THROW(SimDevice(clash).Start(), std::runtime_error);  // a live link is never replaced

  const auto data = Pattern(128, 0x5A);
  EXPECT_EQ(port.AskLine(DataFrame(1, 0x1FF80, data)).substr(3, 4), "O.K.");
  dev->Unplug();
  EXPECT_TRUE(EventuallyTrue([&] { return port.comm.InQueCount() < 0; }));
  dev->Stop();
  dev->Stop();
  EXPECT_FALSE(fs::exists(fs::symlink_status(o.linkPath)));

  std::ifstream in(o.dumpPath, std::ios::binary);
  std::vector<uint8_t> dump((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(dump.size(), 0x60000u);
  EXPECT_EQ(std::vector<uint8_t>(dump.end() - 128, dump.end()), data);
  std::ifstream log(o.logPath);
  std::string first;
  std::getline(log, first);
  EXPECT_EQ(first, DataFrame(1, 0x1FF80, data).substr(0, 14 + 256 + 2));
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Transports, SimOn,
                         ::testing::Values(SimTransport::Pty, SimTransport::InProcess),
                         [](const auto& info) {
                           return info.param == SimTransport::Pty ? "Pty" : "InProcess";
                         });

// The port inside the process as the worker relies on it: a read returns at once with what is
// there, the count of what waits, discarding input, DTR, one opener at a time, and an unplugged
// device that fails the way the serial port does.
TEST(SimInProcessPort, BehavesAsTheSerialPortTheWorkerReliesOn) {
  SimOptions o;
  o.startInBoot = true;
  o.replyLatencyMs = 100;
  SimDevice dev(o, SimTransport::InProcess);
  TComm comm;
  comm.DeviceName = dev.PortPath();
  EXPECT_THROW(comm.Open(), ECommError);  // not served before Start()
  dev.Start();
  comm.Open();
  comm.SetDTR();

  TComm second;
  second.DeviceName = dev.PortPath();
  try {
    second.Open();
    ADD_FAILURE() << "a second opener got the port";
  } catch (const ECommError& e) {
    EXPECT_EQ(e.kind(), ECommError::Kind::Busy);
  }

  char buf[300];
  ASSERT_EQ(comm.Write("00000000500000\r", 15), 15);
  const auto t0 = Clock::now();
  EXPECT_EQ(comm.Read(buf, sizeof buf), 0);  // at once: the reply is 100 ms away
  EXPECT_EQ(comm.InQueCount(), 0);
  EXPECT_FALSE(comm.WaitForInput(20));
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(100));
  ASSERT_TRUE(comm.WaitForInput(kReplyTimeoutMs, 14));
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(100));
  EXPECT_EQ(comm.InQueCount(), 15);
  ASSERT_EQ(comm.Read(buf, 5), 5);
  EXPECT_EQ(std::string(buf, 5), "BOOT ");
  EXPECT_EQ(comm.InQueCount(), 10);
  comm.PurgeIn();
  EXPECT_EQ(comm.InQueCount(), 0);
  comm.PurgeOut();

  // A reply on its way when the tool closes and reopens is not discarded by the open.
  ASSERT_EQ(comm.Write("00000000500000\r", 15), 15);
  comm.Close();
  EXPECT_LT(comm.InQueCount(), 0);
  comm.Open();
  ASSERT_TRUE(comm.WaitForInput(kReplyTimeoutMs, 14));
  EXPECT_EQ(comm.Read(buf, sizeof buf), 15);

  // Unplugged: nothing waits (-1), a read and a write fail as gone, a wait ends at once.
  ASSERT_EQ(comm.Write("00000000500000\r", 15), 15);
  dev.Unplug();
  EXPECT_EQ(comm.InQueCount(), -1);
  EXPECT_TRUE(comm.WaitForInput(kReplyTimeoutMs));
  for (auto op : {+[](TComm& c) {
                    char b[4];
                    c.Read(b, 4);
                  },
                  +[](TComm& c) { c.Write("x", 1); }}) {
    try {
      op(comm);
      ADD_FAILURE() << "an unplugged port did not fail";
    } catch (const ECommError& e) {
      EXPECT_EQ(e.kind(), ECommError::Kind::Gone);
    }
  }
  comm.Close();
  try {
    comm.Open();
    ADD_FAILURE() << "an unplugged device opened again";
  } catch (const ECommError& e) {
    EXPECT_EQ(e.kind(), ECommError::Kind::NoSuchPort);
  }
  EXPECT_EQ(dev.Frames().size(), 3u);
}

// Once stopped the name opens nothing: the registration ends with the device.
TEST(SimInProcessPort, StopEndsTheRegistration) {
  std::string name;
  {
    SimDevice dev(SimOptions{}, SimTransport::InProcess);
    dev.Start();
    name = dev.PortPath();
    TComm comm;
    comm.DeviceName = name;
    comm.Open();
    dev.Stop();
    EXPECT_EQ(comm.InQueCount(), -1);
  }
  TComm comm;
  comm.DeviceName = name;
  EXPECT_THROW(comm.Open(), ECommError);
}
