// The link worker on the Win32 serial port under Wine, against the simulated analyzer (qxsim,
// started in its bootloader by sim-case) on a pseudo-terminal mapped as a COM port. Each case
// gets a fresh device; its faults are set per case in CMakeLists.txt. The device logs every
// frame it receives into QX_SIM_WORK\frames.log, which the cases read to see what went out.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "WinePort.h"
#include "arm_usb.h"
#include "waits.h"

using enum TJobCode;
using enum TStartAnswer;

namespace {
using Clock = std::chrono::steady_clock;

constexpr auto kPortOpenLimit = std::chrono::seconds(10);  // against hangs only
constexpr auto kJobLimit = std::chrono::seconds(60);       // against hangs only
constexpr int kFollowPollMs = 2;

bool WaitUntil(const std::function<bool()>& done, Clock::duration limit = kJobLimit) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(kFollowPollMs));
  }
  return true;
}

// "Z:\...\case": where the device keeps its log and the jobs keep their files.
std::string WorkDir() {
  const char* v = std::getenv("QX_SIM_WORK");
  return v ? v : "";
}
std::string InWork(const std::string& name) { return WorkDir() + "\\" + name; }

std::vector<uint8_t> Pattern(size_t n, unsigned seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return v;
}

void PutFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> GetFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// True when nobody holds the file: an open without sharing fails while any handle is open.
bool NobodyHolds(const std::string& path) {
  HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  ::CloseHandle(h);
  return true;
}

// Header of a request or data frame: target, address, command, length.
std::string Header(int target, uint32_t addr, uint8_t cmd, uint32_t len) {
  char text[16];
  std::snprintf(text, sizeof text, "%02X%06X%02X%04X", target, static_cast<unsigned>(addr), cmd,
                static_cast<unsigned>(len));
  return text;
}

// Headers of blocks at these offsets from first.
std::vector<std::string> Headers(int target, uint32_t first, uint8_t cmd,
                                 const std::vector<uint32_t>& offsets) {
  std::vector<std::string> out;
  for (uint32_t off : offsets) out.push_back(Header(target, first + off, cmd, kBlockBytes));
  return out;
}

std::vector<uint32_t> Blocks(size_t n) {
  std::vector<uint32_t> offsets;
  for (size_t i = 0; i < n; ++i) offsets.push_back(static_cast<uint32_t>(i * kBlockBytes));
  return offsets;
}

struct LinkWine : ::testing::Test {
  Tarm_SER worker;
  size_t framesSeen = 0;

  void SetUp() override {
    ASSERT_FALSE(MappedPort().empty() || WorkDir().empty())
        << "QX_TEST_PORT or QX_SIM_WORK is not set: run this case through tests/windows/sim-case";
    worker.SetPortName(MappedPort());
    worker.Start();
    ASSERT_TRUE(WaitUntil([&] { return worker.PortOpen(); }, kPortOpenLimit))
        << "the worker did not open " << MappedPort();
  }

  bool Idle() {
    return WaitUntil([&] { return worker.Job() == jobIdle; });
  }

  // Frames the device received since the last call, each without its CR.
  std::vector<std::string> NewFrames() {
    std::ifstream log(InWork("frames.log"));
    std::vector<std::string> all;
    for (std::string line; std::getline(log, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.rfind("# ", 0) != 0) all.push_back(line);
    }
    std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(framesSeen),
                                   all.end());
    framesSeen = all.size();
    return fresh;
  }
  std::vector<std::string> NewHeaders() {
    std::vector<std::string> heads;
    for (const std::string& f : NewFrames()) heads.push_back(f.substr(0, kHeaderChars));
    return heads;
  }

  void Write1(const std::string& file, const std::vector<uint8_t>& bytes) {
    PutFile(file, bytes);
    worker.SetFileName(file);
    int32_t size = 0;
    ASSERT_EQ(worker.BeginWrite1(0, size), startOK);
    EXPECT_EQ(size, static_cast<int32_t>(bytes.size()));
    ASSERT_TRUE(Idle());
  }
  void Read1(const std::string& file, int32_t length) {
    worker.SetFileName(file);
    ASSERT_EQ(worker.BeginRead1(0, length), startOK);
    ASSERT_TRUE(Idle());
  }
};
}  // namespace

TEST_F(LinkWine, WritesReadsAndErasesOverThePort) {
  const std::vector<uint8_t> image = Pattern(1000, 1);
  Write1(InWork("image.bin"), image);
  EXPECT_FALSE(worker.Error());
  EXPECT_EQ(worker.Blocks(), 8);
  std::vector<std::string> frames = NewFrames();
  ASSERT_EQ(frames.size(), 8u);
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[i].substr(0, kHeaderChars),
              Header(1, static_cast<uint32_t>(i * kBlockBytes), cmdWrite, kBlockBytes));
    EXPECT_EQ(frames[i].size(), kHeaderChars + 2 * kBlockBytes + 2);  // nothing lost or added
  }

  // The last block carried the end of the file and zeros.
  Read1(InWork("back.bin"), 1000);
  EXPECT_FALSE(worker.Error());
  std::vector<uint8_t> want = image;
  want.resize(8 * kBlockBytes, 0);
  EXPECT_EQ(GetFile(InWork("back.bin")), want);
  EXPECT_EQ(NewHeaders(), Headers(1, 0, cmdRead, Blocks(8)));

  ASSERT_EQ(worker.BeginErase1(), startOK);
  ASSERT_TRUE(Idle());
  EXPECT_FALSE(worker.Error());
  EXPECT_EQ(NewFrames(), std::vector<std::string>{"01000000040000"});
  Read1(InWork("erased.bin"), 256);
  EXPECT_EQ(GetFile(InWork("erased.bin")), std::vector<uint8_t>(256, 0xFF));
}

// The device refuses every 2nd data frame and corrupts every 2nd data reply: each such block
// goes again at once, the job still ends with every byte in place, and the error stays flagged.
TEST_F(LinkWine, RefusedAndCorruptBlocksAreSentAndAskedForAgain) {
  const std::vector<uint8_t> image = Pattern(4 * kBlockBytes, 2);
  Write1(InWork("image.bin"), image);
  EXPECT_TRUE(worker.Error());
  EXPECT_EQ(worker.Blocks(), 4);
  const std::vector<uint32_t> retried = {0, 128, 128, 256, 256, 384, 384};
  EXPECT_EQ(NewHeaders(), Headers(1, 0, cmdWrite, retried));

  Read1(InWork("back.bin"), static_cast<int32_t>(image.size()));
  EXPECT_TRUE(worker.Error());
  EXPECT_EQ(worker.Blocks(), 4);
  EXPECT_EQ(NewHeaders(), Headers(1, 0, cmdRead, retried));
  EXPECT_EQ(GetFile(InWork("back.bin")), image);
}

// Every data frame refused, every reply corrupt: a job gives up after kMaxBlockTries on its
// first block rather than holding the port for ever.
TEST_F(LinkWine, ABlockThatKeepsFailingEndsItsJob) {
  Write1(InWork("image.bin"), Pattern(2 * kBlockBytes, 3));
  EXPECT_TRUE(worker.Error());
  EXPECT_EQ(worker.Blocks(), 0);
  EXPECT_EQ(worker.CurAddr(), 0u);
  EXPECT_EQ(NewHeaders(), Headers(1, 0, cmdWrite, std::vector<uint32_t>(kMaxBlockTries, 0)));

  Read1(InWork("back.bin"), 2 * kBlockBytes);
  EXPECT_TRUE(worker.Error());
  EXPECT_EQ(worker.Blocks(), 0);
  EXPECT_EQ(NewHeaders(), Headers(1, 0, cmdRead, std::vector<uint32_t>(kMaxBlockTries, 0)));
  EXPECT_TRUE(GetFile(InWork("back.bin")).empty());
  EXPECT_TRUE(NobodyHolds(InWork("back.bin")));
}

// Windows cannot delete a file that is still open (the update deletes its read-back file), so
// the job's file must be closed as the job ends, and only once: a second close would hit
// whatever file the runtime handed out next under the same handle.
TEST_F(LinkWine, StopAndAbortCloseTheJobFileOnce) {
  const std::string stopped = InWork("stopped.bin");
  worker.SetFileName(stopped);
  ASSERT_EQ(worker.BeginRead0(0, 0), startOK);  // 896 blocks: runs until stopped
  ASSERT_TRUE(WaitUntil([&] { return worker.Blocks() >= 3; }));
  EXPECT_FALSE(NobodyHolds(stopped));  // the check sees an open file
  worker.StopJob();
  ASSERT_TRUE(Idle());
  EXPECT_TRUE(NobodyHolds(stopped));
  EXPECT_EQ(GetFile(stopped).size(), static_cast<size_t>(worker.Blocks()) * kBlockBytes);

  const std::string other = InWork("other.txt");
  std::FILE* f = std::fopen(other.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  worker.AbortJob();  // the job has ended: nothing left to close
  EXPECT_EQ(std::fputs("still mine", f), 0);
  EXPECT_EQ(std::fclose(f), 0);
  const std::vector<uint8_t> text = GetFile(other);
  EXPECT_EQ(std::string(text.begin(), text.end()), "still mine");

  const std::string aborted = InWork("aborted.bin");
  worker.SetFileName(aborted);
  ASSERT_EQ(worker.BeginRead0(0, 0), startOK);
  ASSERT_TRUE(WaitUntil([&] { return worker.Blocks() >= 2; }));
  worker.AbortJob();
  EXPECT_EQ(worker.Job(), jobIdle);
  EXPECT_TRUE(NobodyHolds(aborted));  // at once, not after the step in progress
  EXPECT_TRUE(::DeleteFileA(aborted.c_str())) << ::GetLastError();
}
