// qxflash on the production line: several devices at once with one summary, verify without
// writing, a trace of every exchange, the version. Against the simulated analyzer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "LogLines.h"
#include "RunProgram.h"
#include "SimDevice.h"
#include "TestSupport.h"
#include "serial/CommInt.h"

using namespace qxtest;

namespace {
constexpr uint32_t kRegion0 = 0x8000;

ProgramResult Qxflash(const std::vector<std::string>& args) {
  return RunProgram(QXFLASH_PATH, args);
}

// Frames that change memory: data frames (write) and erase requests.
int MemoryFrames(const std::vector<std::string>& frames) {
  return static_cast<int>(std::count_if(frames.begin(), frames.end(), [](const std::string& f) {
    return f.size() >= 10 && (f.substr(8, 2) == "02" || f.substr(8, 2) == "04");
  }));
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

struct Line : ::testing::Test {
  TempDir dir;
  std::string Image(size_t n, unsigned seed) {
    const std::string path = dir / ("fw" + std::to_string(seed) + ".sim");
    PutFile(path, Pattern(n, seed));
    return path;
  }
};
}  // namespace

TEST_F(Line, VerifyComparesWithoutWritingAndNamesTheFirstDifference) {
  const std::string image = Image(3000, 1);
  SimDevice sim;
  sim.Start();
  sim.SetMemory(0, kRegion0, GetFile(image));
  ProgramResult same = Qxflash({"verify", image, "--port", sim.PortPath()});
  EXPECT_EQ(same.status, 0) << same.err;
  EXPECT_NE(same.out.find(kLogHoldsImage), std::string::npos) << same.out;

  std::vector<uint8_t> other = GetFile(image);
  other[1000] ^= 0xFF;
  sim.SetMemory(0, kRegion0, other);
  ProgramResult differs = Qxflash({"verify", image, "--port", sim.PortPath()});
  EXPECT_EQ(differs.status, 6) << differs.err;
  EXPECT_NE(differs.err.find("offset 1000"), std::string::npos) << differs.err;
  EXPECT_EQ(std::count(differs.err.begin(), differs.err.end(), '\n'), 1) << differs.err;

  EXPECT_EQ(MemoryFrames(sim.Frames()), 0);
  // Found running, left running: each verify ends with the run request and the check.
  EXPECT_TRUE(qxtest::EndsStartedAndAsked(sim.Frames()));
  EXPECT_EQ(Slice(sim.Memory(0), kRegion0, other.size()), other);
}

// A trace named in a folder others can write (0777, not sticky), where someone has put a link to
// their own file under the name: the link is replaced by the trace, their file keeps every byte.
TEST_F(Line, ATraceOntoALinkReplacesTheLinkAndLeavesItsTargetAlone) {
  const std::string image = Image(2 * 128, 3);
  const std::string victim = dir / "victim.conf";
  PutFile(victim, Pattern(100, 4));
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(victim.c_str(), 65534, 65534), 0);  // nobody's
  }
  const std::string open = dir / "open";
  std::filesystem::create_directories(open);
  std::filesystem::permissions(open, std::filesystem::perms::all);
  const std::string trace = open + "/t.log";
  std::filesystem::create_symlink(victim, trace);
  SimDevice sim;  // the update's device is the verify's
  sim.Start();
  for (const char* command : {"update", "verify"}) {
    SCOPED_TRACE(command);
    const ProgramResult r = Qxflash({command, image, "--port", sim.PortPath(), "--trace", trace});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(GetFile(victim), Pattern(100, 4));
    EXPECT_FALSE(std::filesystem::is_symlink(trace));
    EXPECT_NE(Slurp(trace).find(" sent 3000000 12 READSTATUS\\r\\n"), std::string::npos);
    // Nothing but the trace is left in its folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(open),
                            std::filesystem::directory_iterator()),
              1);
  }
}

TEST_F(Line, TraceRecordsEveryFrameAndReplyOfTheHandshakeAndTheLink) {
  const std::string image = Image(2 * 128 + 5, 2);
  SimDevice sim;
  sim.Start();
  const std::string trace = dir / "t.log";
  ProgramResult r = Qxflash({"update", image, "--port", sim.PortPath(), "--trace", trace});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = Lines(Slurp(trace));
  ASSERT_FALSE(lines.empty());
  // "ms direction baud length bytes", non-printable bytes escaped.
  EXPECT_NE(lines.front().find(" sent 3000000 12 READSTATUS\\r\\n"), std::string::npos)
      << lines.front();
  auto count = [&](const std::string& part) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(part) != std::string::npos; });
  };
  EXPECT_EQ(count(" recv 3000000 "), 2);  // the status replies: before, and the new firmware
  EXPECT_EQ(count(" sent 3000000 12 GO_TO_BOOT\\r\\n"), 1);
  EXPECT_EQ(count(" sent 115200 15 00000000500000\\r"), 1);  // the boot probe
  EXPECT_EQ(count(" sent 115200 273 "), 3);                  // three data frames
  EXPECT_EQ(count(" sent 115200 15 0003F000410000\\r"), 1);  // the run request
  // Then the check that the new firmware answers: its status request and reply, last.
  EXPECT_NE(lines.back().find(" recv 3000000 "), std::string::npos) << lines.back();
  EXPECT_GE(count(" recv 115200 "), 1 + 3 + 3 + 1);  // boot version, acks, read replies, word
  for (const std::string& l : lines) {
    long long ms = -1;
    char dir[8] = {};
    int baud = 0, n = 0;
    ASSERT_EQ(std::sscanf(l.c_str(), "%lld %7s %d %d", &ms, dir, &baud, &n), 4) << l;
    EXPECT_GE(ms, 0);
    EXPECT_GT(n, 0);
  }
}

// --retries covers the handshake: a port where no bootloader answers is tried again, each
// attempt a whole handshake; a protected device is not.
TEST_F(Line, RetriesTryAHandshakeNoBootloaderAnsweredAgain) {
  const std::string image = Image(2 * 128, 4);
  auto statusRequests = [](const std::vector<std::string>& frames) {
    return std::count(frames.begin(), frames.end(), std::string("READSTATUS"));
  };
  struct Case {
    const char* name;
    bool silent;
    uint32_t protect;
    int status;
    int handshakes;
  };
  const Case cases[] = {
      {"silent", true, 0, 4, 3},
      {"protected", false, 0x12345678, 5, 1},
  };
  int oneHandshake = 0;
  {
    SimOptions o;
    o.silent = true;
    SimDevice sim(o);
    sim.Start();
    EXPECT_EQ(Qxflash({"update", image, "--port", sim.PortPath()}).status, 4);
    oneHandshake = static_cast<int>(statusRequests(sim.Frames()));
    ASSERT_GT(oneHandshake, 0);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimOptions o;
    o.silent = c.silent;
    o.protectWord = c.protect;
    SimDevice sim(o);
    sim.Start();
    const ProgramResult r = Qxflash({"update", image, "--port", sim.PortPath(), "--retries", "2"});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(statusRequests(sim.Frames()), c.silent ? c.handshakes * oneHandshake : 1);
    EXPECT_EQ(r.out.find("Attempt 3 of 3") != std::string::npos, c.handshakes == 3) << r.out;
    EXPECT_EQ(r.out.find("Attempt 2 of 3") != std::string::npos, c.handshakes == 3) << r.out;
    EXPECT_EQ(MemoryFrames(sim.Frames()), 0);
  }
}

// One silent device among others: it is reported, the others are updated and do not wait for
// it, and the exit status says that some failed.
TEST_F(Line, SeveralDevicesAtOnceWithOneSilent) {
  const std::string image = Image(20 * 128, 3);
  constexpr int kDevices = 3;
  std::vector<std::unique_ptr<SimDevice>> sims;
  for (int i = 0; i < kDevices; ++i) {
    SimOptions o;
    o.silent = i == 1;
    sims.push_back(std::make_unique<SimDevice>(o));
    sims.back()->Start();
  }
  std::vector<std::string> args{"update", image, "--trace", dir / "t.log"};
  for (auto& s : sims) args.insert(args.end(), {"--port", s->PortPath()});
  ProgramResult r = Qxflash(args);
  EXPECT_EQ(r.status, 8) << r.out << r.err;
  for (int i = 0; i < kDevices; ++i) {
    const std::string port = sims[i]->PortPath();
    const bool silent = i == 1;
    EXPECT_EQ(Slice(sims[i]->Memory(0), kRegion0, 20 * 128) == GetFile(image), !silent) << port;
    EXPECT_EQ(r.out.find("[" + port + "] Update made with succes") != std::string::npos, !silent)
        << r.out;
    // The summary: one row a port.
    bool rowFound = false;
    for (const std::string& l : Lines(r.out))
      if (l.rfind(port + " ", 0) == 0) {
        rowFound = true;
        EXPECT_NE(l.find(silent ? "FAILED" : "ok"), std::string::npos) << l;
        if (silent) {
          EXPECT_NE(l.find("no bootloader answered"), std::string::npos) << l;
        }
      }
    EXPECT_TRUE(rowFound) << port << "\n" << r.out;
    std::string tag = port;
    std::replace(tag.begin(), tag.end(), '/', '_');
    while (!tag.empty() && tag.front() == '_') tag.erase(tag.begin());
    EXPECT_TRUE(std::filesystem::exists(dir / ("t-" + tag + ".log"))) << tag;
  }
}

TEST(QxflashVersion, PrintsTheVersionAndTheRevision) {
  ProgramResult r = RunProgram(QXFLASH_PATH, {"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("qxflash 1.006 (git ", 0), 0u) << r.out;
}

// Ctrl-C during the read-backs of several devices: every session stops, no read-back file is
// left, every port is free again.
TEST_F(Line, InterruptStopsEveryDeviceCleanly) {
  const std::string image = Image(0x1C000, 4);
  std::vector<std::unique_ptr<SimDevice>> sims;
  std::vector<std::string> args{"update", image};
  // A read-back reply is taken the moment it is whole: paced, both read-backs are under way at
  // once for long enough to be seen.
  SimOptions paced;
  paced.replyLatencyMs = 5;
  for (int i = 0; i < 2; ++i) {
    sims.push_back(std::make_unique<SimDevice>(paced));
    sims.back()->Start();
    args.insert(args.end(), {"--port", sims.back()->PortPath()});
  }
  auto readBacks = [&] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      if (e.path().extension() == ".b79") ++n;
    return n;
  };
  bool sent = false;
  ProgramResult r = RunProgram(QXFLASH_PATH, args, [&] {
    if (sent || readBacks() < 2) return 0;
    sent = true;
    return SIGINT;
  });
  EXPECT_TRUE(sent);
  EXPECT_EQ(r.status, 130) << r.out << r.err;
  EXPECT_EQ(readBacks(), 0);
  EXPECT_EQ(r.out.find(kLogUpdated), std::string::npos);
  for (auto& s : sims)  // the summary's row: stopped, not failed
    for (const std::string& l : Lines(r.out)) {
      if (l.rfind(s->PortPath() + " ", 0) == 0) {
        EXPECT_NE(l.find(" stopped "), std::string::npos) << l;
      }
    }
  for (auto& s : sims) {
    TComm port;
    port.DeviceName = s->PortPath();
    EXPECT_NO_THROW(port.Open()) << s->PortPath();
  }
}

// The thread limit counts every thread of the user's, not only qxflash's: another user's
// update, run while three other processes of that user sleep, under a limit that fits
// qxflash's own threads alone, is refused before any device is touched (exit 2, one line with
// the figures), never aborted; under a roomy limit it runs (the ports fail on their own).
TEST_F(Line, TheThreadLimitCountsTheUsersOtherThreads) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  const std::string image = Image(4 * 128, 6);
  std::filesystem::permissions(
      dir.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                      std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                      std::filesystem::perms::others_exec);
  constexpr int kDevices = 3;
  std::string ports;
  for (int i = 0; i < kDevices; ++i)
    ports += " --port '" + dir / ("none" + std::to_string(i)) + "'";
  const auto run = [&](int limit) {
    // The sleepers are the user's other processes; ended whatever qxflash did.
    const std::string script =
        "sleep 60 & a=$!; sleep 60 & b=$!; sleep 60 & c=$!; prlimit --nproc=" +
        std::to_string(limit) + " '" QXFLASH_PATH "' update '" + image + "'" + ports +
        "; s=$?; kill $a $b $c; wait; exit $s";
    return RunProgram("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups",
                                           "/bin/sh", "-c", script});
  };
  const ProgramResult r = run(1 + 2 * kDevices);
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  const std::vector<std::string> said = Lines(r.err);
  ASSERT_EQ(said.size(), 1u) << r.err;
  EXPECT_EQ(said[0].find("qxflash: 3 devices need 6 more threads; this user runs "), 0u) << said[0];
  EXPECT_NE(said[0].find("raise `ulimit -u`"), std::string::npos) << said[0];
  EXPECT_EQ(r.out, "");

  const ProgramResult roomy = run(4096);
  EXPECT_EQ(roomy.status, 8) << roomy.out << roomy.err;
}

// What the devices at once need of open files is counted before any is touched: under a limit
// the soft limit cannot be raised past, qxflash refuses with one line naming both figures,
// exit 2, and no device has heard a frame. Under a limit that the soft one can be raised to
// (the hard one high enough), the same update runs.
TEST_F(Line, DevicesThatCannotAllBeOpenedAreRefusedBeforeAnyIsTouched) {
  const std::string image = Image(4 * 128, 5);
  constexpr int kDevices = 32;
  std::vector<std::unique_ptr<SimDevice>> sims;
  for (int i = 0; i < 2; ++i) {
    sims.push_back(std::make_unique<SimDevice>());
    sims.back()->Start();
  }
  std::string ports;
  for (int i = 0; i < kDevices; ++i)
    ports += " --port '" + (i < 2 ? sims[i]->PortPath() : dir / ("none" + std::to_string(i))) + "'";
  const auto run = [&](const std::string& limits) {
    return RunProgram(
        "/bin/sh", {"-c", limits + " && exec '" QXFLASH_PATH "' update '" + image + "'" + ports});
  };
  const ProgramResult r = run("ulimit -S -n 40 && ulimit -H -n 40");
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  const std::vector<std::string> said = Lines(r.err);
  ASSERT_EQ(said.size(), 1u) << r.err;
  EXPECT_EQ(said[0].find("qxflash: 32 devices need "), 0u) << said[0];
  EXPECT_NE(said[0].find(" open files; this process may open 40: raise `ulimit -n` or update fewer "
                         "at once"),
            std::string::npos)
      << said[0];
  for (auto& s : sims) EXPECT_TRUE(s->Frames().empty());

  // A soft limit below the need and a hard one above it: raised, and the devices are updated
  // (the 30 names that do not exist fail on their own).
  const ProgramResult raised = run("ulimit -S -n 40");
  EXPECT_EQ(raised.status, 8) << raised.err;
  for (auto& s : sims) EXPECT_EQ(Slice(s->Memory(0), kRegion0, 4 * 128), GetFile(image));
}
