// The simulated analyzer's protocol on a line of the test's own: a clock that moves only when the
// device waits, and a record of what it sent when. Pacing, latency and faults are exact here.
#include "SimBoard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {
using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

struct Sent {
  SimClock::duration at;  // since the line's start
  std::string bytes;
};

struct FakeLine : SimLine {
  SimClock::time_point t0 = SimClock::time_point{} + 1h;
  SimClock::time_point now = t0;
  std::vector<Sent> sent;
  bool cut = false;  // the device must give up

  SimClock::time_point Now() override { return now; }
  bool WaitUntil(SimClock::time_point t) override {
    if (t > now) now = t;
    return !cut;
  }
  bool Send(const char* data, size_t n) override {
    sent.push_back({now - t0, std::string(data, n)});
    return true;
  }
  std::string All() const {
    std::string s;
    for (const Sent& x : sent) s += x.bytes;
    return s;
  }
};

constexpr int kBoot = 115200;

struct Board {
  SimBoard board;
  FakeLine line;
  explicit Board(SimOptions o = {}) : board(Boot(std::move(o))) {}
  static SimOptions Boot(SimOptions o) {
    o.startInBoot = true;
    return o;
  }
  // The tool's bytes arrive after `after` on the line's clock; every frame they make is served.
  void Hear(const std::string& bytes, SimClock::duration after = {}, int baud = kBoot) {
    board.Receive(bytes.data(), bytes.size(), baud, line.t0 + after);
    while (board.ServeNext(line)) {
    }
  }
};

SimClock::duration Wire(size_t chars) {
  return std::chrono::duration_cast<SimClock::duration>(
      std::chrono::nanoseconds(static_cast<int64_t>(chars) * 10 * 1000000000LL / kBoot));
}

std::string Write(uint32_t addr, uint8_t fill, bool goodSum = true) {
  char header[16];
  std::snprintf(header, sizeof header, "00%06X020080", addr);
  std::string f = header;
  for (int i = 0; i < 128; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02X", fill);
    f += b;
  }
  f += goodSum ? "00" : "01";  // 128 equal bytes XOR to 0
  return f + "\r";
}
}  // namespace

// A paced reply starts when the request has been on the wire and arrives in pieces over its
// own wire time; without pacing it goes at once, whole.
TEST(SimBoard, PacedRepliesKeepTheWireTimeOfRequestAndReply) {
  Board paced([] {
    SimOptions o;
    o.paced = true;
    return o;
  }());
  paced.Hear("00008000030080\r");
  ASSERT_FALSE(paced.line.sent.empty());
  EXPECT_EQ(paced.line.sent.front().at, Wire(15) + Wire(8));
  EXPECT_GT(paced.line.sent.size(), 1u);
  EXPECT_EQ(paced.line.sent.back().at, Wire(15) + Wire(258));
  EXPECT_EQ(paced.line.All(), std::string(256, 'F') + "00");

  Board plain;
  plain.Hear("00008000030080\r");
  ASSERT_EQ(plain.line.sent.size(), 1u);
  EXPECT_EQ(plain.line.sent[0].at, SimClock::duration{});
}

// Latency before every reply, late replies on top of it, and the frames behind a late one
// waiting their turn; split replies with their gaps.
TEST(SimBoard, LatencyLateRepliesAndSplitPiecesComeAtTheirTimes) {
  SimOptions o;
  o.replyLatencyMs = 30;
  o.lateAckEvery = 2;
  o.lateMs = 520;
  Board b(o);
  b.Hear(Write(0x8000, 0x11) + Write(0x8080, 0x22) + Write(0x8100, 0x33));
  ASSERT_EQ(b.line.sent.size(), 3u);
  EXPECT_EQ(b.line.sent[0].at, Ms(30));
  EXPECT_EQ(b.line.sent[1].at, Ms(30 + 30 + 520));  // late
  EXPECT_EQ(b.line.sent[2].at, Ms(30 + 30 + 520 + 30));
  EXPECT_EQ(b.line.All(), "02 O.K.\r\n02 O.K.\r\n02 O.K.\r\n");
  EXPECT_EQ(b.board.FaultsInjected(), 1);

  SimOptions s;
  s.splitPieces = 3;
  s.splitGapMs = 20;
  s.garbageBefore = "\r\n??";
  Board split(s);
  split.Hear("00000000500000\r");
  ASSERT_EQ(split.line.sent.size(), 3u);
  EXPECT_EQ(split.line.sent[1].at, Ms(20));
  EXPECT_EQ(split.line.sent[2].at, Ms(40));
  EXPECT_EQ(split.line.All(), "\r\n??BOOT VER 1.07\r\n");
}

// Each fault, alone, on the replies it names; what it does to memory.
TEST(SimBoard, EachFaultSpoilsTheRepliesItNames) {
  struct Case {
    const char* what;
    void (*set)(SimOptions&);
    std::string replies;  // one letter per write: k O.K., e ERR., - nothing
    uint8_t storedAt0x8080;
  };
  const Case cases[] = {
      {"none", [](SimOptions&) {}, "kkkk", 0x22},
      {"drop every 2nd ack", [](SimOptions& o) { o.dropAckEvery = 2; }, "k-k-", 0x22},
      {"refuse every 3rd", [](SimOptions& o) { o.nakEvery = 3; }, "kkek", 0x22},
      {"forget every 2nd write", [](SimOptions& o) { o.forgetWriteEvery = 2; }, "kkkk", 0xFF},
      {"hang after 2 blocks", [](SimOptions& o) { o.silentAfterBlocks = 2; }, "kk--", 0x22},
      {"silent", [](SimOptions& o) { o.silent = true; }, "----", 0xFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimOptions o;
    c.set(o);
    Board b(o);
    std::string seen;
    const uint8_t fills[] = {0x11, 0x22, 0x33, 0x44};
    for (uint32_t i = 0; i < 4; ++i) {
      b.line.sent.clear();
      b.Hear(Write(0x8000 + 0x80 * i, fills[i]));
      const std::string r = b.line.All();
      seen += r.empty() ? '-' : r == "02 O.K.\r\n" ? 'k' : r == "02 ERR.\r\n" ? 'e' : '?';
    }
    EXPECT_EQ(seen, c.replies);
    EXPECT_EQ(b.board.Memory(0)[0x8080], c.storedAt0x8080);
    EXPECT_EQ(b.board.Frames().size(), 4u);  // every frame is logged, answered or not
  }

  // A wrong checksum is refused and stores nothing.
  Board bad;
  bad.Hear(Write(0x8000, 0x11, false));
  EXPECT_EQ(bad.line.All(), "02 ERR.\r\n");
  EXPECT_EQ(bad.board.Memory(0)[0x8000], 0xFF);
}

// The unplug fault comes at the block after the count: no reply, the transport told, the
// frames behind it forgotten.
TEST(SimBoard, UnplugComesAtTheBlockAfterItsCount) {
  SimOptions o;
  o.unplugAfterBlocks = 1;
  Board b(o);
  const std::string read = "00008000030080\r";
  b.board.Receive(read.data(), read.size(), kBoot, b.line.t0);
  b.board.Receive((read + read).data(), 2 * read.size(), kBoot, b.line.t0);
  EXPECT_TRUE(b.board.ServeNext(b.line));
  EXPECT_FALSE(b.board.UnplugWanted());
  EXPECT_TRUE(b.board.ServeNext(b.line));
  EXPECT_TRUE(b.board.UnplugWanted());
  EXPECT_EQ(b.line.sent.size(), 1u);
  EXPECT_EQ(b.board.BlocksServed(), 1);
  b.board.Unplugged();
  EXPECT_FALSE(b.board.Waiting());
}

// Bytes at another rate than the receiver's are not heard; the switch to the bootloader takes
// effect for the bytes right after GO_TO_BOOT, and a frame may come in pieces.
TEST(SimBoard, HearsOnlyAtItsRateAndFollowsTheFirmwareItRuns) {
  SimOptions o;
  o.startInBoot = false;
  SimBoard board(o);
  FakeLine line;
  auto hear = [&](const std::string& s, int baud) {
    board.Receive(s.data(), s.size(), baud, line.now);
    while (board.ServeNext(line)) {
    }
  };
  hear("READSTATUS\r\n", kBoot);
  EXPECT_TRUE(line.sent.empty());
  hear("READSTATUS\r\n", 3000000);
  EXPECT_EQ(line.All(), "CAN-ANALYZER VER 2.10\r\n");
  hear("GO_TO_BOOT\r\n", 3000000);
  EXPECT_TRUE(board.InBoot());
  line.sent.clear();
  hear("0000000050", kBoot);
  hear("0000\r\n", kBoot);
  EXPECT_EQ(line.All(), "BOOT VER 1.07\r\n");
  hear("0003F000410000\r", kBoot);
  EXPECT_FALSE(board.InBoot());
  EXPECT_EQ(board.Frames(), (std::vector<std::string>{"READSTATUS", "GO_TO_BOOT", "00000000500000",
                                                      "0003F000410000"}));
}
