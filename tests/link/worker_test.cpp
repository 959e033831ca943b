// The link worker against the simulated analyzer on a pseudo-terminal.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "HexText.h"
#include "SimDevice.h"
#include "TestSupport.h"
#include "arm_usb.h"
#include "waits.h"

using enum TJobCode;
using enum TStartAnswer;

namespace fs = std::filesystem;
using namespace qxtest;

namespace {

constexpr auto kJobLimit = kHangLimit;

// Descriptors of this process open on the file, or on anything inside the folder.
int OpenOn(const fs::path& where) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    const std::string target = fs::read_symlink(e.path(), ec).string();
    if (!ec && target.rfind(where.string(), 0) == 0) ++n;
  }
  return n;
}

// Expected data frame (without CR), written out independently of the frame code.
std::string WriteFrame(int target, uint32_t addr, const std::vector<uint8_t>& block) {
  char head[32];
  std::snprintf(head, sizeof head, "%02X%06X020080", target, addr);
  uint8_t sum = 0;
  for (uint8_t b : block) sum ^= b;
  return head + Hex(block) + Hex({sum});
}

// The frames with a retried frame counted once. A heavily loaded machine can make a reply
// miss its wait now and then; the worker then flags the job and asks again, which is right.
std::vector<std::string> Collapsed(std::vector<std::string> frames) {
  frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
  return frames;
}

SimOptions Boot(SimOptions o = {}) {
  o.startInBoot = true;
  return o;
}

// A simulated device and a worker that has opened it, and a folder for the jobs' files.
struct Rig {
  SimDevice sim;
  std::unique_ptr<Tarm_SER> worker = std::make_unique<Tarm_SER>();
  fs::path dir;

  explicit Rig(SimOptions options = Boot(), bool openPort = true) : sim(std::move(options)) {
    static int serial = 0;
    dir = fs::path(testing::TempDir()) /
          ("qxlink-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
    fs::remove_all(dir);
    fs::create_directories(dir);
    sim.Start();
    worker->SetPortName(openPort ? sim.PortPath() : (dir / "no-such-port").string());
  }
  ~Rig() {
    worker.reset();
    sim.Stop();
    fs::remove_all(dir);
  }
  Tarm_SER& W() { return *worker; }

  // Starts the worker; true once its port is open.
  bool Run() {
    worker->Start();
    return WaitUntil([&] { return worker->PortOpen(); }, std::chrono::seconds(10));
  }
  bool Idle(Clock::duration limit = kJobLimit) {
    return WaitUntil([&] { return worker->Job() == jobIdle; }, limit);
  }
  bool FramesReach(size_t n) {
    return WaitUntil([&] { return sim.Frames().size() >= n; });
  }
  std::string File(const char* name) { return (dir / name).string(); }
};

// What a refused start must leave alone, as the worker shows it.
struct Fields {
  TJobCode job;
  int32_t blocks, target, protect;
  bool error, resend;
  uint32_t start, cur, end;
  bool file;
  bool operator==(const Fields&) const = default;
};

Fields Snap(const Tarm_SER& w) {
  return {w.Job(),       w.Blocks(),    w.Target(),  w.ProtectWord(), w.Error(),
          w.Resending(), w.StartAddr(), w.CurAddr(), w.EndAddr(),     w.FileOpen()};
}

}  // namespace

// ---- frames of every job ----

TEST(LinkWorker, EveryJobSendsItsFramesByteForByte) {
  const std::vector<uint8_t> image = Pattern(1000, 1);
  struct Case {
    const char* what;
    std::function<TStartAnswer(Rig&)> start;
    std::vector<std::string> frames;
  };
  std::vector<std::string> writeFrames;
  for (uint32_t off = 0; off < 1024; off += 128) {
    std::vector<uint8_t> block(128, 0);
    std::copy(image.begin() + off, image.begin() + std::min<uint32_t>(off + 128, 1000),
              block.begin());
    writeFrames.push_back(WriteFrame(0, 0x8000 + off, block));
  }
  const Case cases[] = {
      {"erase", [](Rig& r) { return r.W().BeginErase1(); }, {"01000000040000"}},
      {"protection word", [](Rig& r) { return r.W().BeginReadProtection(); }, {"0003F000030080"}},
      {"run", [](Rig& r) { return r.W().BeginRun(); }, {"0003F000410000"}},
      {"read 256 bytes of region 0, target 0",
       [](Rig& r) {
         r.W().SetFileName(r.File("r.bin"));
         return r.W().BeginRead0(0, 256);
       },
       {"00008000030080", "00008080030080"}},
      {"read 1 byte of region 1, target 1",
       [](Rig& r) {
         r.W().SetFileName(r.File("r.bin"));
         return r.W().BeginRead1(1, 1);
       },
       {"01010000030080"}},
      {"write 1000 bytes to region 0, target 0",
       [&](Rig& r) {
         PutFile(r.File("w.sim"), image);
         r.W().SetFileName(r.File("w.sim"));
         int32_t size = 0;
         return r.W().BeginWrite0(0, size);
       },
       writeFrames},
      {"query header",
       [](Rig& r) {
         r.W().QueryHeader1();
         return startOK;
       },
       {"01000000030039"}},
  };
  for (const Case& c : cases) {
    Rig rig;
    ASSERT_TRUE(rig.Run()) << c.what;
    ASSERT_EQ(c.start(rig), startOK) << c.what;
    ASSERT_TRUE(rig.Idle()) << c.what;
    rig.FramesReach(c.frames.size());  // the run job is idle before the device has read it
    const auto frames = rig.sim.Frames();
    EXPECT_EQ(rig.W().Error() ? Collapsed(frames) : frames, c.frames) << c.what;
  }
}

// ---- block counts, ends and contents ----

TEST(LinkWorker, ReadJobCoversTheBlocksOfTheLength) {
  struct Case {
    int32_t length;
    int blocks;
  };
  const Case cases[] = {{0, 896}, {256, 2}, {257, 3}, {1, 1}};
  const std::vector<uint8_t> content = Pattern(0x1C000, 2);
  for (const Case& c : cases) {
    Rig rig;
    rig.sim.SetMemory(0, 0x8000, content);
    ASSERT_TRUE(rig.Run());
    Tarm_SER& w = rig.W();
    w.SetFileName(rig.File("read.bin"));
    ASSERT_EQ(w.BeginRead0(0, c.length), startOK);
    ASSERT_TRUE(rig.Idle()) << c.length;
    EXPECT_EQ(w.Blocks(), c.blocks) << c.length;
    EXPECT_EQ(w.StartAddr(), 0x8000u);
    EXPECT_EQ(w.EndAddr(), c.length ? 0x8000u + c.length - 1 : 0x23FFFu) << c.length;
    EXPECT_GE(w.CurAddr() - w.EndAddr(), 1u) << c.length;
    EXPECT_LE(w.CurAddr() - w.EndAddr(), 128u) << c.length;
    EXPECT_FALSE(w.FileOpen());
    EXPECT_EQ(Collapsed(rig.sim.Frames()).size(), static_cast<size_t>(c.blocks));
    EXPECT_EQ(GetFile(w.FileName()), Slice(content, 0, c.blocks * 128u)) << c.length;
  }
}

TEST(LinkWorker, WriteJobSendsTheFileAndPadsTheLastBlockWithZeros) {
  struct Case {
    int32_t bytes;
    int blocks;
  };
  const Case cases[] = {{1000, 8}, {1024, 8}, {1, 1}};
  for (const Case& c : cases) {
    Rig rig;
    ASSERT_TRUE(rig.Run());
    Tarm_SER& w = rig.W();
    const std::vector<uint8_t> image = Pattern(static_cast<size_t>(c.bytes), 3);
    PutFile(rig.File("fw.sim"), image);
    w.SetFileName(rig.File("fw.sim"));
    int32_t size = -5;
    ASSERT_EQ(w.BeginWrite0(0, size), startOK);
    EXPECT_EQ(size, c.bytes);
    EXPECT_EQ(w.EndAddr(), 0x8000u + c.bytes - 1);
    ASSERT_TRUE(rig.Idle());
    EXPECT_EQ(w.Blocks(), c.blocks);
    EXPECT_EQ(Collapsed(rig.sim.Frames()).size(), static_cast<size_t>(c.blocks));
    EXPECT_GE(w.CurAddr() - w.EndAddr(), 1u);
    EXPECT_LE(w.CurAddr() - w.EndAddr(), 128u);
    EXPECT_FALSE(w.FileOpen());
    const std::vector<uint8_t> mem = rig.sim.Memory(0);
    const size_t padded = c.blocks * 128u;
    EXPECT_EQ(Slice(mem, 0x8000, image.size()), image);
    EXPECT_EQ(Slice(mem, 0x8000 + image.size(), padded - image.size()),
              std::vector<uint8_t>(padded - image.size(), 0));
    EXPECT_EQ(mem[0x8000 + padded], 0xFF) << "a block past the file was written";
  }
}

TEST(LinkWorker, WriteToTarget1AndReadItBack) {
  Rig rig;
  ASSERT_TRUE(rig.Run());
  Tarm_SER& w = rig.W();
  const std::vector<uint8_t> image = Pattern(600, 4);
  PutFile(rig.File("t1.bin"), image);
  w.SetFileName(rig.File("t1.bin"));
  int32_t size = 0;
  ASSERT_EQ(w.BeginWrite1(1, size), startOK);
  ASSERT_TRUE(rig.Idle());
  w.SetFileName(rig.File("back.bin"));
  ASSERT_EQ(w.BeginRead1(1, size), startOK);
  ASSERT_TRUE(rig.Idle());
  std::vector<uint8_t> expected = image;
  expected.resize(640, 0);
  EXPECT_EQ(GetFile(w.FileName()), expected);
  EXPECT_EQ(Slice(rig.sim.Memory(1), 0x10000, 640), expected);
}

// ---- refused starts ----

TEST(LinkWorker, StartsThatCannotDescribeARangeAnswerMinus3AndTouchNothing) {
  Rig rig;
  ASSERT_TRUE(rig.Run());
  Tarm_SER& w = rig.W();
  PutFile(rig.File("empty.sim"), {});
  PutFile(rig.File("big0.sim"), std::vector<uint8_t>(0x1C001, 1));  // region 0 of target 0 + 1
  PutFile(rig.File("big1.sim"), std::vector<uint8_t>(0x10001, 1));  // a region of target 1 + 1
  PutFile(rig.File("fits.sim"), std::vector<uint8_t>(16, 1));
  const std::string absent = rig.File("never-created.bin");
  struct Case {
    const char* what;
    std::string file;
    std::function<TStartAnswer(Tarm_SER&, int32_t&)> start;
  };
  const Case cases[] = {
      {"read region 3 of target 0", absent,
       [](Tarm_SER& t, int32_t&) { return t.BeginRead0(3, 0); }},
      {"read region 2 of target 1", absent,
       [](Tarm_SER& t, int32_t&) { return t.BeginRead1(2, 0); }},
      {"negative length", absent, [](Tarm_SER& t, int32_t&) { return t.BeginRead0(0, -1); }},
      {"length past region 0", absent,
       [](Tarm_SER& t, int32_t&) { return t.BeginRead0(0, 0x1C001); }},
      {"length past region 1 of target 0", absent,
       [](Tarm_SER& t, int32_t&) { return t.BeginRead0(1, 0x4001); }},
      {"length past a region of target 1", absent,
       [](Tarm_SER& t, int32_t&) { return t.BeginRead1(0, 0x10001); }},
      {"write region 3 of target 0", rig.File("fits.sim"),
       [](Tarm_SER& t, int32_t& s) { return t.BeginWrite0(3, s); }},
      {"write region 2 of target 1", rig.File("fits.sim"),
       [](Tarm_SER& t, int32_t& s) { return t.BeginWrite1(2, s); }},
      {"empty file", rig.File("empty.sim"),
       [](Tarm_SER& t, int32_t& s) { return t.BeginWrite0(0, s); }},
      {"file past region 0", rig.File("big0.sim"),
       [](Tarm_SER& t, int32_t& s) { return t.BeginWrite0(0, s); }},
      {"file past a region of target 1", rig.File("big1.sim"),
       [](Tarm_SER& t, int32_t& s) { return t.BeginWrite1(1, s); }},
  };
  // A job that ran leaves distinctive values: a refused start must change none of them.
  w.SetFileName(rig.File("earlier.bin"));
  ASSERT_EQ(w.BeginRead1(1, 300), startOK);
  ASSERT_TRUE(rig.Idle());
  rig.sim.ClearFrames();
  for (const Case& c : cases) {
    const Fields before = Snap(w);
    w.SetFileName(c.file);
    int32_t size = -7;
    EXPECT_EQ(c.start(w, size), startNoRange) << c.what;
    EXPECT_TRUE(Snap(w) == before) << c.what;
    EXPECT_EQ(size, -7) << c.what;
    EXPECT_FALSE(fs::exists(absent)) << c.what;
    EXPECT_EQ(OpenOn(rig.dir), 0) << c.what;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * kIdleWaitMs));
  EXPECT_TRUE(rig.sim.Frames().empty());
}

TEST(LinkWorker, StartWithAFileThatCannotBeOpenedAnswersMinus2) {
  Rig rig;
  ASSERT_TRUE(rig.Run());
  Tarm_SER& w = rig.W();
  int32_t size = -7;
  w.SetFileName(rig.File("missing.sim"));
  EXPECT_EQ(w.BeginWrite0(0, size), startNoFile);
  EXPECT_EQ(w.BeginWrite1(0, size), startNoFile);
  w.SetFileName(rig.File("no-such-folder/read.bin"));
  EXPECT_EQ(w.BeginRead0(0, 0), startNoFile);
  EXPECT_EQ(w.BeginRead1(1, 128), startNoFile);
  EXPECT_EQ(size, -7);
  EXPECT_EQ(w.Job(), jobIdle);
  EXPECT_FALSE(w.FileOpen());
  EXPECT_EQ(OpenOn(rig.dir), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * kIdleWaitMs));
  EXPECT_TRUE(rig.sim.Frames().empty());
}

TEST(LinkWorker, StartsWhileAJobRunsAnswerMinus1AndTouchNothing) {
  SimOptions o = Boot();
  o.silent = true;  // the read job keeps failing and keeps running
  Rig rig(o);
  ASSERT_TRUE(rig.Run());
  Tarm_SER& w = rig.W();
  PutFile(rig.File("fw.sim"), std::vector<uint8_t>(300, 9));
  w.SetFileName(rig.File("running.bin"));
  ASSERT_EQ(w.BeginRead0(1, 0), startOK);
  ASSERT_TRUE(rig.FramesReach(1));
  const Fields before = Snap(w);
  int32_t size = -7;
  w.SetFileName(rig.File("fw.sim"));
  EXPECT_EQ(w.BeginWrite0(0, size), startBusy);
  EXPECT_EQ(w.BeginWrite1(0, size), startBusy);
  EXPECT_EQ(w.BeginErase1(), startBusy);
  EXPECT_EQ(w.BeginReadProtection(), startBusy);
  EXPECT_EQ(w.BeginRun(), startBusy);
  w.SetFileName(rig.File("other.bin"));
  EXPECT_EQ(w.BeginRead0(0, 0), startBusy);
  EXPECT_EQ(w.BeginRead1(0, 0), startBusy);
  EXPECT_EQ(size, -7);
  EXPECT_FALSE(fs::exists(w.FileName()));
  Fields after = Snap(w);
  after.error = before.error;  // the worker sets it as blocks fail
  EXPECT_TRUE(after == before);
  w.StopJob();
  EXPECT_TRUE(rig.Idle());
}

// ---- failures and retries ----

TEST(LinkWorker, FailedBlocksAreTriedAgainAndCountedOnce) {
  struct Case {
    const char* what;
    SimOptions options;
    bool write;
    int fails;  // 1: some blocks fail, 0: none, -1: depends on the machine's timing
  };
  auto with = [](std::function<void(SimOptions&)> f) {
    SimOptions o = Boot();
    f(o);
    return o;
  };
  const Case cases[] = {
      {"read, bad checksums", with([](SimOptions& o) { o.corruptChecksumEvery = 3; }), false, 1},
      {"read, replies lost", with([](SimOptions& o) { o.dropDataEvery = 4; }), false, 1},
      {"read, replies in pieces", with([](SimOptions& o) { o.splitPieces = 4, o.splitGapMs = 30; }),
       false, 0},
      {"read, line ends before replies", with([](SimOptions& o) { o.garbageBefore = "\r\n"; }),
       false, 0},
      {"write, negative acknowledgements", with([](SimOptions& o) { o.nakEvery = 3; }), true, 1},
      // Read once the count held across one pause: a gap longer than that on a loaded
      // machine makes a block fail and go again.
      {"write, acknowledgements in pieces",
       with([](SimOptions& o) { o.splitPieces = 3, o.splitGapMs = 2; }), true, -1},
  };
  constexpr int kBlocks = 12;
  const std::vector<uint8_t> content = Pattern(kBlocks * 128, 5);
  for (const Case& c : cases) {
    Rig rig(c.options);
    ASSERT_TRUE(rig.Run()) << c.what;
    Tarm_SER& w = rig.W();
    if (c.write) {
      PutFile(rig.File("fw.sim"), content);
      w.SetFileName(rig.File("fw.sim"));
      int32_t size = 0;
      ASSERT_EQ(w.BeginWrite0(0, size), startOK) << c.what;
    } else {
      rig.sim.SetMemory(0, 0x8000, content);
      w.SetFileName(rig.File("read.bin"));
      ASSERT_EQ(w.BeginRead0(0, kBlocks * 128), startOK) << c.what;
    }
    ASSERT_TRUE(rig.Idle()) << c.what;
    EXPECT_EQ(w.Blocks(), kBlocks) << c.what;
    if (c.fails >= 0) {
      EXPECT_EQ(w.Error(), c.fails == 1) << c.what;  // stays set once set
    }
    if (c.write) {
      EXPECT_EQ(Slice(rig.sim.Memory(0), 0x8000, content.size()), content) << c.what;
    } else {
      EXPECT_EQ(GetFile(w.FileName()), content) << c.what;
    }
    // A failed block is asked for again at the same address, never skipped.
    const std::vector<std::string> frames = rig.sim.Frames();
    if (c.fails >= 0) {
      EXPECT_EQ(frames.size() > static_cast<size_t>(kBlocks), c.fails == 1) << c.what;
    }
    std::string last;
    int distinct = 0;
    for (const std::string& f : frames) {
      const std::string head = f.substr(0, 8);
      if (head != last) ++distinct;
      EXPECT_GE(head, last) << c.what;
      last = head;
    }
    EXPECT_EQ(distinct, kBlocks) << c.what;

    ASSERT_EQ(w.BeginRun(), startOK);  // the next start clears the flag
    EXPECT_FALSE(w.Error()) << c.what;
    ASSERT_TRUE(rig.Idle());
  }
}

TEST(LinkWorker, ABlockThatKeepsFailingEndsItsJob) {
  struct Case {
    const char* what;
    SimOptions options;
    bool write;
    int tries;  // a device that says nothing at all is given up on sooner
  };
  SimOptions silent = Boot(), nak = Boot(), corrupt = Boot();
  silent.silent = true;
  nak.nakEvery = 1;
  corrupt.corruptChecksumEvery = 1;
  const Case cases[] = {{"read, no reply", silent, false, kMaxSilentWaits},
                        {"read, every reply corrupt", corrupt, false, kMaxBlockTries},
                        {"write, every block refused", nak, true, kMaxBlockTries}};
  for (const Case& c : cases) {
    Rig rig(c.options);
    ASSERT_TRUE(rig.Run());
    Tarm_SER& w = rig.W();
    if (c.write) {
      PutFile(rig.File("fw.sim"), Pattern(1000, 6));
      w.SetFileName(rig.File("fw.sim"));
      int32_t size = 0;
      ASSERT_EQ(w.BeginWrite0(0, size), startOK);
    } else {
      w.SetFileName(rig.File("read.bin"));
      ASSERT_EQ(w.BeginRead0(0, 0), startOK);
    }
    ASSERT_TRUE(rig.Idle()) << c.what;
    EXPECT_TRUE(w.Error()) << c.what;
    EXPECT_EQ(w.Blocks(), 0) << c.what;
    EXPECT_EQ(w.CurAddr(), 0x8000u) << c.what;
    EXPECT_FALSE(w.FileOpen()) << c.what;
    EXPECT_EQ(OpenOn(rig.dir), 0) << c.what;  // the job's file is closed
    const TJobEnd end = w.LastJobEnd();
    EXPECT_EQ(end.cause, TJobEndCause::GivenUp) << c.what;
    EXPECT_EQ(end.address, 0x8000u) << c.what;
    EXPECT_EQ(end.tries, c.tries) << c.what;
    EXPECT_EQ(end.silent, c.options.silent) << c.what;
    // One frame per try. A starved device can miss a frame that the next try's discard of
    // pending output takes back, never see one too many.
    const std::vector<std::string> frames = rig.sim.Frames();
    ASSERT_GE(frames.size(), 2u) << c.what;
    EXPECT_LE(frames.size(), static_cast<size_t>(c.tries)) << c.what;
    for (const std::string& f : frames) EXPECT_EQ(f, frames[0]) << c.what;
  }
}

TEST(LinkWorker, UnpluggingEndsTheJobWithItsFileClosed) {
  for (const bool write : {false, true}) {
    SimOptions o = Boot();
    o.unplugAfterBlocks = 3;
    Rig rig(o);
    ASSERT_TRUE(rig.Run());
    Tarm_SER& w = rig.W();
    if (write) {
      PutFile(rig.File("fw.sim"), Pattern(4096, 7));
      w.SetFileName(rig.File("fw.sim"));
      int32_t size = 0;
      ASSERT_EQ(w.BeginWrite0(0, size), startOK);
    } else {
      w.SetFileName(rig.File("read.bin"));
      ASSERT_EQ(w.BeginRead0(0, 0), startOK);
    }
    ASSERT_TRUE(rig.Idle()) << (write ? "write" : "read");
    EXPECT_TRUE(w.Error());
    EXPECT_LE(w.Blocks(), 3);
    EXPECT_FALSE(w.FileOpen());
    EXPECT_EQ(OpenOn(rig.dir), 0);
    const TJobEnd end = w.LastJobEnd();
    EXPECT_EQ(end.cause, TJobEndCause::PortFailed);
    ASSERT_TRUE(end.port.has_value());
    EXPECT_EQ(end.port->kind(), ECommError::Kind::Gone);
    EXPECT_EQ(end.address, 0x8000u + 128u * static_cast<uint32_t>(w.Blocks()));
    EXPECT_NE(std::string(end.port->what()), "");
    // The worker goes on: a new job ends at once as well.
    ASSERT_EQ(w.BeginReadProtection(), startOK);
    ASSERT_TRUE(rig.Idle(std::chrono::seconds(30)));
    EXPECT_TRUE(w.Error());
  }
}

TEST(LinkWorker, PortThatDoesNotOpenEndsEveryJob) {
  Rig rig(Boot(), /*openPort=*/false);
  rig.W().Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(rig.W().PortOpen());
  for (int i = 0; i < 2; ++i) {
    rig.W().SetFileName(rig.File("read.bin"));
    ASSERT_EQ(rig.W().BeginRead0(0, 0), startOK);
    ASSERT_TRUE(rig.Idle());
    EXPECT_TRUE(rig.W().Error());
    EXPECT_FALSE(rig.W().FileOpen());
  }
}

// ---- protection word ----

TEST(LinkWorker, ProtectionWordIsMostSignificantByteFirst) {
  struct Case {
    uint32_t stored;
    int32_t word;
  };
  const Case cases[] = {
      {0x00000102, 258}, {0x01000000, 1 << 24}, {0xA5C30000, int32_t(0xA5C30000)}};
  for (const Case& c : cases) {
    SimOptions o = Boot();
    o.protectWord = c.stored;
    o.replyLatencyMs = 200;
    Rig rig(o);
    ASSERT_TRUE(rig.Run());
    Tarm_SER& w = rig.W();
    ASSERT_EQ(w.BeginReadProtection(), startOK);
    ASSERT_TRUE(rig.FramesReach(1));
    EXPECT_EQ(w.ProtectWord(), -1) << "while the reply is awaited";
    ASSERT_TRUE(rig.Idle());
    EXPECT_EQ(w.ProtectWord(), c.word);
    EXPECT_FALSE(w.Error());
  }
}

TEST(LinkWorker, ProtectionWordWithoutReplyIsZeroAndFlagged) {
  SimOptions o = Boot();
  o.silent = true;
  Rig rig(o);
  ASSERT_TRUE(rig.Run());
  Tarm_SER& w = rig.W();
  w.SetFileName(rig.File("must-not-appear.bin"));
  ASSERT_EQ(w.BeginReadProtection(), startOK);
  ASSERT_TRUE(rig.Idle());
  EXPECT_EQ(w.ProtectWord(), 0);
  EXPECT_TRUE(w.Error());
  EXPECT_FALSE(fs::exists(w.FileName()));
}

// ---- ending jobs from outside ----

TEST(LinkWorker, StopAndAbortCloseTheFileOnce) {
  SimOptions o = Boot();
  o.silent = true;
  for (const bool abort : {false, true}) {
    Rig rig(o);
    ASSERT_TRUE(rig.Run());
    Tarm_SER& w = rig.W();
    w.SetFileName(rig.File("read.bin"));
    ASSERT_EQ(w.BeginRead0(0, 0), startOK);
    ASSERT_TRUE(rig.FramesReach(1));  // inside its first step
    EXPECT_EQ(OpenOn(rig.dir), 1);
    if (abort) {
      w.AbortJob();
      EXPECT_EQ(w.Job(), jobIdle);
      EXPECT_FALSE(w.FileOpen());
    } else {
      w.StopJob();
      ASSERT_TRUE(rig.Idle());
    }
    EXPECT_EQ(OpenOn(rig.dir), 0);
    w.AbortJob();  // nothing left to close
    w.StopJob();   // while idle: back to idle, nothing sent
    ASSERT_TRUE(rig.Idle());
    EXPECT_EQ(OpenOn(rig.dir), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * kIdleWaitMs));
    EXPECT_EQ(rig.sim.Frames().size(), 1u);
  }
}

TEST(LinkWorker, LateStepOfAnAbortedJobLeavesTheNextJobAlone) {
  SimOptions o = Boot();
  o.replyLatencyMs = 300;  // the worker sits in WaitAck when the job is aborted
  Rig rig(o);
  ASSERT_TRUE(rig.Run());
  Tarm_SER& w = rig.W();
  PutFile(rig.File("fw.sim"), Pattern(1000, 8));
  w.SetFileName(rig.File("fw.sim"));
  int32_t size = 0;
  ASSERT_EQ(w.BeginWrite0(0, size), startOK);
  ASSERT_TRUE(rig.FramesReach(1));
  w.AbortJob();
  TStartAnswer answer = startBusy;
  ASSERT_TRUE(WaitUntil([&] { return (answer = w.BeginRun()) != startBusy; }));
  ASSERT_EQ(answer, startOK);
  ASSERT_TRUE(rig.Idle());
  ASSERT_TRUE(rig.FramesReach(2));
  // What the write step did after the abort must not show in the run job's fields.
  EXPECT_FALSE(w.Error());
  EXPECT_EQ(w.Blocks(), 0);
  EXPECT_EQ(w.Target(), 0);
  EXPECT_EQ(w.CurAddr(), kProtectAddr);
  EXPECT_EQ(rig.sim.Frames().size(), 2u);
  EXPECT_EQ(rig.sim.Frames().back(), "0003F000410000");
}

// A stop cuts the reply wait short while the device's reply is still on its way. The next job's
// first request must not take that reply for its own: its file would hold every block shifted by
// one, with no error flagged.
TEST(LinkWorker, AReplyLateFromAStoppedJobIsNotTakenByTheNextOne) {
  for (const int latencyMs : {0, 100}) {
    SimOptions o = Boot();
    o.paced = true;
    o.replyLatencyMs = latencyMs;
    Rig rig(o);
    const std::vector<uint8_t> first = Pattern(0x10000, 11), second = Pattern(0x10000, 12);
    rig.sim.SetMemory(1, 0x0000, first);
    rig.sim.SetMemory(1, 0x10000, second);
    ASSERT_TRUE(rig.Run());
    Tarm_SER& w = rig.W();
    for (int round = 0; round < 3; ++round) {
      w.SetFileName(rig.File("first.bin"));
      ASSERT_EQ(w.BeginRead1(0, 0), startOK);
      ASSERT_TRUE(WaitUntil([&] { return w.Blocks() >= 2 + round; }));
      // Inside a block's exchange: the request went out, the reply has not come yet.
      const size_t sent = rig.sim.Frames().size();
      ASSERT_TRUE(WaitUntil([&] { return rig.sim.Frames().size() > sent; }));
      w.StopJob();
      ASSERT_TRUE(rig.Idle());
      w.SetFileName(rig.File("second.bin"));
      TStartAnswer answer = startBusy;
      ASSERT_TRUE(WaitUntil([&] { return (answer = w.BeginRead1(1, 8 * 128)) != startBusy; }));
      ASSERT_EQ(answer, startOK);
      ASSERT_TRUE(rig.Idle());
      EXPECT_EQ(GetFile(rig.File("second.bin")), Slice(second, 0, 8 * 128))
          << "latency " << latencyMs << " ms, round " << round;
      EXPECT_FALSE(w.Error());
    }
  }
}

TEST(LinkWorker, CancelByPlainStoreLeavesTheFileForAbortJob) {
  SimOptions o = Boot();
  o.replyLatencyMs = 20;
  Rig rig(o);
  ASSERT_TRUE(rig.Run());
  Tarm_SER& w = rig.W();
  w.SetFileName(rig.File("read.bin"));
  ASSERT_EQ(w.BeginRead0(0, 0), startOK);
  ASSERT_TRUE(rig.FramesReach(3));
  w.SetJob(jobIdle);  // the progress window's cancel
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const size_t sent = rig.sim.Frames().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(rig.sim.Frames().size(), sent) << "blocks went on after the cancel";
  EXPECT_TRUE(w.FileOpen());
  w.AbortJob();
  EXPECT_FALSE(w.FileOpen());
  EXPECT_EQ(OpenOn(rig.dir), 0);
}

TEST(LinkWorker, AJobCodeStoredWakesTheIdleWorker) {
  Rig rig;
  ASSERT_TRUE(rig.Run());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // asleep by now
  rig.W().SetJob(jobStop);
  EXPECT_TRUE(rig.Idle(std::chrono::seconds(5)));
  EXPECT_EQ(rig.W().LastJobEnd().cause, TJobEndCause::Stopped);
}

TEST(LinkWorker, NextWriteAfterAFailedLastBlockSendsItsOwnFile) {
  SimOptions o = Boot();
  o.nakEvery = 1;
  Rig rig(o);
  ASSERT_TRUE(rig.Run());
  Tarm_SER& w = rig.W();
  PutFile(rig.File("a.sim"), std::vector<uint8_t>(100, 0xAA));
  PutFile(rig.File("b.sim"), std::vector<uint8_t>(100, 0xBB));
  w.SetFileName(rig.File("a.sim"));
  int32_t size = 0;
  ASSERT_EQ(w.BeginWrite0(0, size), startOK);
  ASSERT_TRUE(rig.Idle());
  ASSERT_TRUE(w.Resending());
  rig.sim.ClearFrames();
  w.SetFileName(rig.File("b.sim"));
  ASSERT_EQ(w.BeginWrite1(0, size), startOK);
  ASSERT_TRUE(rig.FramesReach(1));
  w.StopJob();
  ASSERT_TRUE(rig.Idle());
  std::vector<uint8_t> block(100, 0xBB);
  block.resize(128, 0);
  EXPECT_EQ(rig.sim.Frames()[0], WriteFrame(1, 0, block));
}

// ---- the port while a job runs, and the end of the worker ----

TEST(LinkWorker, QueryAndCloseWhileAJobRuns) {
  SimOptions o = Boot();
  o.silent = true;
  Rig rig(o);
  ASSERT_TRUE(rig.Run());
  Tarm_SER& w = rig.W();
  w.SetFileName(rig.File("read.bin"));
  ASSERT_EQ(w.BeginRead0(0, 0), startOK);
  ASSERT_TRUE(rig.FramesReach(1));
  w.QueryHeader1();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(rig.sim.Frames().size(), 1u) << "the query went out over a running job";
  const auto t0 = Clock::now();
  w.ClosePort();
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(w.Job(), jobIdle);
  EXPECT_FALSE(w.HasPort());
  EXPECT_FALSE(w.FileOpen());
  EXPECT_EQ(OpenOn(rig.dir), 0);
  EXPECT_EQ(OpenOn(rig.sim.SlavePath()), 0);  // the port is closed too
  // Without a port a job ends at once and the query does nothing.
  w.QueryHeader1();
  ASSERT_EQ(w.BeginReadProtection(), startOK);
  ASSERT_TRUE(rig.Idle());
  EXPECT_TRUE(w.Error());
}

TEST(LinkWorker, FreeingTheWorkerDuringAJobEndsItCleanly) {
  SimOptions o = Boot();
  o.silent = true;
  Rig rig(o);
  ASSERT_TRUE(rig.Run());
  rig.W().SetFileName(rig.File("read.bin"));
  ASSERT_EQ(rig.W().BeginRead0(0, 0), startOK);
  ASSERT_TRUE(rig.FramesReach(1));
  const auto t0 = Clock::now();
  rig.worker.reset();
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(OpenOn(rig.dir), 0);
  EXPECT_EQ(OpenOn(rig.sim.SlavePath()), 0);
}

TEST(LinkWorker, IdleWorkerDoesNotSpin) {
  Rig rig;
  ASSERT_TRUE(rig.Run());
  auto cpu = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec * 1e3 + u.ru_utime.tv_usec / 1e3 + u.ru_stime.tv_sec * 1e3 +
           u.ru_stime.tv_usec / 1e3;
  };
  const double before = cpu();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_LT(cpu() - before, 300.0) << "ms of CPU in one idle second";
}

// ---- replies after their wait, files that fail ----

// A reply carries no address: one that comes after its wait must be let pass, never taken for
// the next block's, or every block after it is shifted by one.
TEST(LinkWorker, AReplyAfterItsWaitIsNeverTakenForALaterBlock) {
  struct Case {
    const char* what;
    int latencyMs;
  };
  for (const Case c : {Case{"no latency", 0}, Case{"100 ms latency", 100}}) {
    SimOptions o = Boot();
    o.replyLatencyMs = c.latencyMs;
    o.lateDataEvery = 5;  // 5th, 10th, ...: late by 520 ms on top of the latency
    Rig rig(o);
    const std::vector<uint8_t> mem = Pattern(0x10000, 21);
    rig.sim.SetMemory(1, 0, mem);
    ASSERT_TRUE(rig.Run());
    Tarm_SER& w = rig.W();
    w.SetFileName(rig.File("read.bin"));
    const int blocks = 12;
    ASSERT_EQ(w.BeginRead1(0, blocks * 128), startOK);
    ASSERT_TRUE(rig.Idle()) << c.what;
    EXPECT_EQ(w.LastJobEnd().cause, TJobEndCause::Done) << c.what;
    EXPECT_GT(rig.sim.FaultsInjected(), 0) << c.what;
    EXPECT_TRUE(GetFile(rig.File("read.bin")) == Slice(mem, 0, blocks * 128))
        << c.what << ": a block holds another block's bytes";
  }
}

TEST(LinkWorker, AnAcknowledgementAfterItsWaitIsNotTakenForTheNextBlock) {
  if (LongRunsSkipped()) GTEST_SKIP() << "a long case: the main suite runs it";
  SimOptions o = Boot();
  o.lateAckEvery = 3;
  o.lateMs = kAckSilenceMs + 300;
  o.nakEvery = 4;  // the late block's second frame is refused: its own answer must be heard
  Rig rig(o);
  ASSERT_TRUE(rig.Run());
  Tarm_SER& w = rig.W();
  const std::vector<uint8_t> image = Pattern(3 * 128, 8);
  PutFile(rig.File("fw.sim"), image);
  w.SetFileName(rig.File("fw.sim"));
  int32_t size = 0;
  ASSERT_EQ(w.BeginWrite1(0, size), startOK);
  ASSERT_TRUE(rig.Idle());
  EXPECT_EQ(w.LastJobEnd().cause, TJobEndCause::Done);
  EXPECT_EQ(w.Blocks(), 3);
  EXPECT_TRUE(Slice(rig.sim.Memory(1), 0, image.size()) == image);
  // Every acknowledgement was heard for the frame it answers: the refused frame went again.
  const std::vector<std::string> frames = rig.sim.Frames();
  EXPECT_EQ(frames.size(), 5u) << "block 2 three times: late, refused, taken";
}

TEST(LinkWorker, AJobWhoseFileFailsEndsWithTheFilesReasonAndSendsNothingUnread) {
  SimOptions o = Boot();
  o.replyLatencyMs = 10;
  Rig rig(o);
  ASSERT_TRUE(rig.Run());
  Tarm_SER& w = rig.W();

  // A device node is no job file: refused at the start, with the name in the reason.
  w.SetFileName("/dev/null");
  EXPECT_EQ(w.BeginRead1(0, 0), startNoFile);
  EXPECT_NE(w.StartFileReason().find("/dev/null"), std::string::npos) << w.StartFileReason();

  // A read job whose file cannot take its blocks (a full disk): the job fails on the file.
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 3 * 128 + 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  w.SetFileName(rig.File("read.bin"));
  ASSERT_EQ(w.BeginRead1(0, 6 * 128), startOK);
  const bool idle = rig.Idle();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ASSERT_TRUE(idle);
  TJobEnd end = w.LastJobEnd();
  EXPECT_EQ(end.cause, TJobEndCause::FileFailed);
  EXPECT_TRUE(end.fileWrite);
  EXPECT_FALSE(end.text.empty());
  EXPECT_TRUE(w.Error());

  // A write job whose file got shorter after its start (past what the stream had buffered):
  // nothing it did not read goes out, no block of zeros.
  const int blocks = 128;
  const std::vector<uint8_t> image = Pattern(blocks * 128, 3);
  const std::string path = rig.File("fw.sim");
  PutFile(path, image);
  w.SetFileName(path);
  int32_t size = 0;
  rig.sim.ClearFrames();
  ASSERT_EQ(w.BeginWrite1(0, size), startOK);
  fs::resize_file(path, 128);
  ASSERT_TRUE(rig.Idle());
  end = w.LastJobEnd();
  EXPECT_EQ(end.cause, TJobEndCause::FileFailed);
  EXPECT_FALSE(end.fileWrite);
  EXPECT_LT(w.Blocks(), blocks);
  const std::vector<uint8_t> mem = rig.sim.Memory(1);
  EXPECT_TRUE(Slice(mem, 0, w.Blocks() * 128) == Slice(image, 0, w.Blocks() * 128));
  EXPECT_TRUE(std::all_of(mem.begin() + w.Blocks() * 128, mem.begin() + blocks * 128,
                          [](uint8_t b) { return b == 0xFF; }))
      << "a block the file did not give was written";
  EXPECT_FALSE(w.FileOpen());
  EXPECT_EQ(OpenOn(rig.dir), 0);
}

// The worker alone closes the file while it runs; an abort waits for that, bounded.
TEST(LinkWorker, AbortWaitsForTheWorkerToCloseTheFile) {
  SimOptions o = Boot();
  o.replyLatencyMs = 30;
  Rig rig(o);
  ASSERT_TRUE(rig.Run());
  Tarm_SER& w = rig.W();
  w.SetFileName(rig.File("read.bin"));
  ASSERT_EQ(w.BeginRead1(0, 0), startOK);
  ASSERT_TRUE(rig.FramesReach(2));
  EXPECT_TRUE(w.AbortJob());
  EXPECT_EQ(w.Job(), jobIdle);
  EXPECT_FALSE(w.FileOpen());
  EXPECT_EQ(OpenOn(rig.dir), 0);
  EXPECT_EQ(w.LastJobEnd().cause, TJobEndCause::Aborted);
}
