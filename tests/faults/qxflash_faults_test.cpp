// The fault matrix through qxflash, run as a child process with a bound on its time.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <functional>
#include <sstream>
#include <thread>

#include "FaultMatrix.h"

using namespace faults;

namespace {
constexpr int kKillAfterBoundS = 10;  // past its bound a hanging qxflash is killed
constexpr int kWatchMs = 2;           // how often the run is looked at

struct Ran {
  int status = -1;  // exit status
  bool crashed = false;
  std::string out, err;
  double seconds = 0;
};

// Starts qxflash with its output in files; -1 when it cannot be started.
pid_t Spawn(const std::vector<std::string>& args, const std::string& out, const std::string& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv{const_cast<char*>(QXFLASH_PATH)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, QXFLASH_PATH, &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Runs qxflash, calling during() while it runs; kills it once it overruns killAfterS.
Ran RunQxflash(const std::vector<std::string>& args, int killAfterS,
               const std::function<void(pid_t)>& during, bool withoutReadOverride) {
  char outTmpl[] = "/tmp/qxfaultsoutXXXXXX";
  char errTmpl[] = "/tmp/qxfaultserrXXXXXX";
  ::close(::mkstemp(outTmpl));
  ::close(::mkstemp(errTmpl));
  Ran r;
  const auto t0 = Clock::now();
  pid_t pid = -1;
  if (withoutReadOverride) {
    // The privileges are dropped for good on this thread only.
    std::thread([&] {
      WithoutReadOverride drop(true);
      pid = Spawn(args, outTmpl, errTmpl);
    }).join();
  } else {
    pid = Spawn(args, outTmpl, errTmpl);
  }
  if (pid > 0) {
    int st = 0;
    for (;;) {
      const pid_t done = ::waitpid(pid, &st, WNOHANG);
      if (done == pid) break;
      if (Clock::now() - t0 > std::chrono::seconds(killAfterS)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &st, 0);
        break;
      }
      if (during) during(pid);
      std::this_thread::sleep_for(std::chrono::milliseconds(kWatchMs));
    }
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    r.crashed = WIFSIGNALED(st);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  r.out = Slurp(outTmpl);
  r.err = Slurp(errTmpl);
  ::unlink(outTmpl);
  ::unlink(errTmpl);
  return r;
}

struct QxflashFaults : ::testing::TestWithParam<Case> {};
}  // namespace

TEST_P(QxflashFaults, InvariantsHold) {
  const Case& c = GetParam();
  if (c.longRun && LongRunsSkipped()) GTEST_SKIP() << "a long case: the main suite runs it";
  Scene scene(c);
  if (c.image == Image::NoReadPermission) {
    // On a thread of its own, as qxflash will be started.
    bool unreadable = false;
    std::thread([&] {
      WithoutReadOverride drop(true);
      unreadable = drop.Unreadable(scene.ImagePath());
    }).join();
    if (!unreadable) GTEST_SKIP() << "cannot make a file unreadable here";
  }

  bool interrupted = false;
  const Ran r = RunQxflash(
      {"update", scene.ImagePath(), "--port", scene.Port()}, c.boundS + kKillAfterBoundS,
      [&](pid_t pid) {
        if (c.act == Act::StopMidReadBack && !interrupted && scene.ReadBackUnderWay())
          interrupted = ::kill(pid, SIGINT) == 0;
      },
      c.image == Image::NoReadPermission);

  EXPECT_EQ(r.status, c.exitStatus) << r.out << r.err;
  const bool claimed = r.out.find(kSucces) != std::string::npos;
  EXPECT_EQ(claimed, r.status == kExitOk) << r.out;
  // A failure says what went wrong in one line.
  if (r.status != kExitOk) {
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  EXPECT_EQ(interrupted, c.act == Act::StopMidReadBack);
  if (c.silentWaits >= 0) {
    int lines = 0;
    for (size_t at = r.out.find("no answer for "); at != std::string::npos;
         at = r.out.find("no answer for ", at + 1))
      ++lines;
    EXPECT_EQ(lines, c.silentWaits) << r.out;
  }
  scene.ExpectInvariants({"qxflash", claimed || r.status == kExitOk, r.crashed, r.seconds});
}

INSTANTIATE_TEST_SUITE_P(Matrix, QxflashFaults, ::testing::ValuesIn(AllCases()), CaseName);
