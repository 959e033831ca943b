// qxflash ended from outside, and started or left without its standard streams: SIGHUP and
// SIGTERM stop a run as Ctrl-C does (no read-back file, the record line, the port free, 130);
// a reader of stdout that goes away changes nothing in the run; stdout or stderr closed at the
// start takes nothing from the record or the device. A read-back on a full disk names its file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LogLines.h"
#include "SimDevice.h"
#include "TestSupport.h"
#include "serial/CommInt.h"

using namespace qxtest;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {
constexpr uint32_t kRegion0 = 0x8000;

// Where the child's stdout goes.
enum class Out { File, Pipe, Closed };

struct TChild {
  pid_t pid = -1;
  int pipe = -1;  // the read end of its stdout with Out::Pipe
};

// Starts qxflash with stdin on /dev/null, stdout as asked, stderr into errPath (empty: closed).
TChild Start(const std::vector<std::string>& args, Out out, const std::string& outPath,
             const std::string& errPath) {
  TChild c;
  int fds[2] = {-1, -1};
  posix_spawn_file_actions_t a;
  posix_spawn_file_actions_init(&a);
  posix_spawn_file_actions_addopen(&a, 0, "/dev/null", O_RDONLY, 0);
  switch (out) {
    case Out::File:
      posix_spawn_file_actions_addopen(&a, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      break;
    case Out::Pipe:
      if (::pipe2(fds, O_CLOEXEC) != 0) return c;
      posix_spawn_file_actions_adddup2(&a, fds[1], 1);
      break;
    case Out::Closed:
      posix_spawn_file_actions_addclose(&a, 1);
      break;
  }
  if (errPath.empty())
    posix_spawn_file_actions_addclose(&a, 2);
  else
    posix_spawn_file_actions_addopen(&a, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv{const_cast<char*>(QXFLASH_PATH)};
  for (const std::string& s : args) argv.push_back(const_cast<char*>(s.c_str()));
  argv.push_back(nullptr);
  if (posix_spawn(&c.pid, QXFLASH_PATH, &a, nullptr, argv.data(), environ) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&a);
  if (fds[1] >= 0) ::close(fds[1]);
  c.pipe = fds[0];
  return c;
}

// The exit status (128 + signal when killed); during() is asked every few ms until it ends.
int Wait(
    const TChild& c, const std::function<void()>& during = [] {}) {
  int st = 0;
  const auto start = Clock::now();
  while (::waitpid(c.pid, &st, WNOHANG) == 0) {
    if (Clock::now() - start > kHangLimit) {
      ADD_FAILURE() << "qxflash did not end";
      ::kill(c.pid, SIGKILL);
      ::waitpid(c.pid, &st, 0);
      break;
    }
    during();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Reads the pipe until text came (true) or it ended.
bool ReadUntil(int fd, const std::string& text) {
  std::string seen;
  const auto start = Clock::now();
  while (Clock::now() - start < kHangLimit) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<size_t>(n));
    if (seen.find(text) != std::string::npos) return true;
  }
  return false;
}

int DataFrames(const SimDevice& sim) {
  const std::vector<std::string> f = sim.Frames();
  return static_cast<int>(std::count_if(f.begin(), f.end(), [](const std::string& s) {
    return s.size() >= 10 && s.substr(8, 2) == "02";
  }));
}

bool PortFree(const SimDevice& sim) {
  TComm port;
  port.DeviceName = sim.PortPath();
  try {
    port.Open();
  } catch (const ECommError&) {
    return false;
  }
  return true;
}

enum class Phase { Write, ReadBack };

struct Stop : ::testing::Test {
  TempDir dir;
  const std::string image = dir / "fw.sim";
  const std::string record = dir / "record.jsonl";
  const std::string out = dir / "out.txt";
  const std::string err = dir / "err.txt";

  void Image(size_t n) { PutFile(image, Pattern(n, 7)); }
  int ReadBacks() const {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) n += e.path().extension() == ".b79";
    return n;
  }
  // The phase has begun: a data frame reached the device, or the read-back file exists.
  std::function<bool()> Reached(Phase phase, const SimDevice& sim) const {
    if (phase == Phase::Write) return [&sim] { return DataFrames(sim) >= 2; };
    return [this] { return ReadBacks() > 0; };
  }
  std::vector<json> Records() const {
    std::vector<json> lines;
    std::istringstream in(Slurp(record));
    for (std::string l; std::getline(in, l);) {
      json j = json::parse(l, nullptr, false);
      EXPECT_FALSE(j.is_discarded()) << l;
      lines.push_back(j);
    }
    return lines;
  }
};

// SIGHUP (the terminal closed) and SIGTERM in the write and in the read-back: the run stops as
// Ctrl-C stops it, and its reason and record say which it was.
TEST_F(Stop, HangupAndTerminateStopTheRunCleanly) {
  Image(0x1C000);
  struct TCase {
    int sig;
    Phase phase;
    const char* says;
  };
  const TCase cases[] = {
      {SIGHUP, Phase::Write, "stopped (terminal closed)"},
      {SIGHUP, Phase::ReadBack, "stopped (terminal closed)"},
      {SIGTERM, Phase::Write, "stopped (terminated)"},
      {SIGTERM, Phase::ReadBack, "stopped (terminated)"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.says) +
                 (c.phase == Phase::Write ? " in the write" : " in the read-back"));
    fs::remove(record);
    SimDevice sim;
    sim.Start();
    const TChild child =
        Start({"update", image, "--port", sim.PortPath(), "--record", record}, Out::File, out, err);
    ASSERT_GT(child.pid, 0);
    const std::function<bool()> reached = Reached(c.phase, sim);
    bool sent = false;
    const int status = Wait(child, [&] {
      if (!sent && reached()) sent = ::kill(child.pid, c.sig) == 0;
    });
    EXPECT_TRUE(sent);
    EXPECT_EQ(status, 130) << Slurp(err);
    EXPECT_EQ(ReadBacks(), 0);
    EXPECT_NE(Slurp(err).find(c.says), std::string::npos) << Slurp(err);
    EXPECT_EQ(Slurp(out).find(kLogUpdated), std::string::npos);
    const std::vector<json> lines = Records();
    ASSERT_EQ(lines.size(), 1u) << Slurp(record);
    EXPECT_EQ(lines[0].at("result"), "stopped");
    EXPECT_EQ(lines[0].at("reason").at("kind"), "Cancelled");
    EXPECT_EQ(lines[0].at("reason").at("text"), c.says);
    EXPECT_EQ(lines[0].at("exit"), 130);
    EXPECT_TRUE(PortFree(sim));
  }
}

// Ctrl-C in the write says where it stopped and that an update mends it, with the device's own
// memory to show it; in the read-back, that the image is written but not verified.
TEST_F(Stop, InterruptSaysWhatTheRunLeft) {
  const size_t size = 0x1C000;
  Image(size);
  const size_t ofBlocks = (size + 127) / 128;
  for (const Phase phase : {Phase::Write, Phase::ReadBack}) {
    SCOPED_TRACE(phase == Phase::Write ? "in the write" : "in the read-back");
    // Paced: an unpaced read-back of all its blocks can end before the stop is looked at.
    SimOptions paced;
    paced.replyLatencyMs = 2;
    SimDevice sim(paced);
    sim.Start();
    const TChild child = Start({"update", image, "--port", sim.PortPath()}, Out::File, out, err);
    ASSERT_GT(child.pid, 0);
    const std::function<bool()> reached = Reached(phase, sim);
    bool sent = false;
    const int status = Wait(child, [&] {
      if (!sent && reached()) sent = ::kill(child.pid, SIGINT) == 0;
    });
    ASSERT_TRUE(sent);
    EXPECT_EQ(status, 130);
    const std::string said = Slurp(err);
    static const std::regex write(
        R"(^qxflash: interrupted: stopped at 0x([0-9A-F]{5}) after (\d+) of (\d+) blocks; region 0 )"
        R"(is partly written; run the update again to mend it\n$)");
    static const std::regex read(
        R"(^qxflash: interrupted: stopped in the read-back at 0x([0-9A-F]{5}) after (\d+) of (\d+) )"
        R"(blocks; the image is written but not verified, the device waits in its bootloader: run )"
        R"(the update again\n$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(said, m, phase == Phase::Write ? write : read)) << said;
    const size_t at = std::stoul(m[1], nullptr, 16), blocks = std::stoul(m[2]);
    EXPECT_EQ(std::stoul(m[3]), ofBlocks);
    EXPECT_EQ(at, kRegion0 + blocks * 128);
    EXPECT_LT(blocks, ofBlocks);
    if (phase == Phase::Write) {
      // The blocks said written are in the device; the device got no more than one beyond them.
      const std::vector<uint8_t> held = Slice(sim.Memory(0), kRegion0, blocks * 128);
      EXPECT_EQ(held, Slice(GetFile(image), 0, blocks * 128));
      EXPECT_LE(DataFrames(sim), static_cast<int>(blocks) + 1);
      EXPECT_GE(blocks, 1u);
    }
    EXPECT_EQ(ReadBacks(), 0);
    EXPECT_TRUE(PortFree(sim));
  }
}

// The reader of stdout goes away (qxflash ... | head) in the write or in the read-back: the
// update runs to its end as it would have, and its record line says so.
TEST_F(Stop, ClosedPipeChangesNothingInTheRun) {
  Image(0x4000);
  for (const char* line : {"Write in progress", "Read in progress"}) {
    SCOPED_TRACE(line);
    fs::remove(record);
    SimDevice sim;
    sim.Start();
    const TChild child =
        Start({"update", image, "--port", sim.PortPath(), "--record", record}, Out::Pipe, "", err);
    ASSERT_GT(child.pid, 0);
    EXPECT_TRUE(ReadUntil(child.pipe, line));
    ::close(child.pipe);
    EXPECT_EQ(Wait(child), 0) << Slurp(err);
    EXPECT_EQ(Slice(sim.Memory(0), kRegion0, 0x4000), GetFile(image));
    EXPECT_EQ(ReadBacks(), 0);
    const std::vector<json> lines = Records();
    ASSERT_EQ(lines.size(), 1u) << Slurp(record);
    EXPECT_EQ(lines[0].at("result"), "ok");
    EXPECT_EQ(lines[0].at("exit"), 0);
  }
}

// Started with stdout closed, or stdout and stderr: the record file and the port do not take
// their place, so the record holds only its lines and the device hears only frames.
TEST_F(Stop, ClosedStandardStreamsReachNeitherTheRecordNorTheDevice) {
  Image(3 * 128 + 9);
  struct TCase {
    const char* what;
    bool closeErr;
    bool withRecord;
  };
  const TCase cases[] = {
      {"stdout closed, with a record", false, true},
      {"stdout and stderr closed, with a record", true, true},
      {"stdout and stderr closed, no record", true, false},
  };
  const std::regex frame("READSTATUS|GO_TO_BOOT|[0-9A-F]+");
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(record);
    SimDevice sim;
    sim.Start();
    std::vector<std::string> args{"update", image, "--port", sim.PortPath()};
    if (c.withRecord) args.insert(args.end(), {"--record", record});
    const TChild child = Start(args, Out::Closed, "", c.closeErr ? "" : err);
    ASSERT_GT(child.pid, 0);
    EXPECT_EQ(Wait(child), 0) << Slurp(err);
    EXPECT_EQ(Slice(sim.Memory(0), kRegion0, 3 * 128 + 9), GetFile(image));
    for (const std::string& f : sim.Frames()) EXPECT_TRUE(std::regex_match(f, frame)) << f;
    if (c.withRecord) {
      const std::vector<json> lines = Records();
      ASSERT_EQ(lines.size(), 1u) << Slurp(record);
      EXPECT_EQ(lines[0].at("result"), "ok");
    }
  }
}

// A read-back that the disk cannot take (a small tmpfs; mounting needs root): the reason names
// the read-back file and the system's words, and sends the user to the command that ran.
TEST_F(Stop, ReadBackOnAFullDiskNamesItsFile) {
  const fs::path disk = dir.path() / "disk";
  fs::create_directories(disk);
  // Room for the image (4 pages) and less than half of its read-back.
  if (::geteuid() != 0 || ::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=24k") != 0)
    GTEST_SKIP() << "a full disk needs a small tmpfs, which only root may mount here";
  struct TUnmount {
    fs::path p;
    ~TUnmount() { ::umount(p.c_str()); }
  } unmount{disk};
  const std::string fw = (disk / "fw.sim").string();
  PutFile(fw, Pattern(0x4000, 8));
  for (const char* command : {"update", "verify"}) {
    SCOPED_TRACE(command);
    SimDevice sim;
    sim.Start();
    sim.SetMemory(0, kRegion0, Pattern(0x4000, 8));
    const TChild child = Start({command, fw, "--port", sim.PortPath()}, Out::File, out, err);
    ASSERT_GT(child.pid, 0);
    EXPECT_NE(Wait(child), 0);
    const std::string why = Slurp(err);
    EXPECT_NE(why.find("could not write the read-back file " + disk.string() + "/USB"),
              std::string::npos)
        << why;
    EXPECT_NE(why.find(".b79 at 0x"), std::string::npos) << why;
    EXPECT_NE(why.find("No space left on device"), std::string::npos) << why;
    EXPECT_NE(why.find("run the " + std::string(command) + " again"), std::string::npos) << why;
    EXPECT_EQ(std::count(why.begin(), why.end(), '\n'), 1) << why;
    for (const auto& e : fs::directory_iterator(disk)) EXPECT_NE(e.path().extension(), ".b79");
  }
}
}  // namespace
