// What qxflash shows while it works: on a terminal one live line per device that fits the
// terminal's width (also after a resize) and leaves nothing behind; through pipes plain lines
// without a control character; -q only the results and reasons; -v the phases' times and the
// blocks tried again. Against the simulated analyzer, paced so that the lines have time to draw.
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "LogLines.h"
#include "PtyRun.h"
#include "SimDevice.h"
#include "TestSupport.h"

using namespace qxtest;

namespace {
constexpr size_t kImageBytes = 6 * 1024;  // a few seconds a transfer at the paced device's rate

// A live line of a transfer: "pts/3 write [###---] 45% 2.7/6.0 KiB 2.6 KiB/s ..." or its brief
// form "pts/3 write 45% 2.7/6.0K 2.6K/s".
const std::regex kTransferLine(
    R"(^\S+ (write|read)( \[[#-]+\])? +\d{1,3}% +[\d.]+/[\d.]+ ?K(iB)? +[\d.]+ ?K(iB)?/s)");

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

std::string Shown(const std::string& port) { return port.substr(5); }  // "/dev/pts/3": "pts/3"

bool HasControl(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7f;
  });
}

struct PipedResult {
  int status = -1;
  std::string out, err;
};

// qxflash with stdout and stderr each a pipe, read as it writes.
PipedResult RunPiped(const std::vector<std::string>& args) {
  int out[2], err[2];
  PipedResult r;
  if (::pipe(out) != 0 || ::pipe(err) != 0) return r;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, err[0]);
  std::vector<char*> argv{const_cast<char*>(QXFLASH_PATH)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, QXFLASH_PATH, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* into[2] = {&r.out, &r.err};
  for (int open = 2; spawned == 0 && open > 0;) {
    if (::poll(fds, 2, -1) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int st = 0;
  if (spawned == 0 && ::waitpid(pid, &st, 0) == pid)
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

struct Progress : ::testing::Test {
  TempDir dir;
  std::string image;
  void SetUp() override {
    image = dir / "fw.sim";
    PutFile(image, Pattern(kImageBytes, 7));
  }
  static std::unique_ptr<SimDevice> Device(SimOptions o = {}) {
    o.paced = true;
    auto sim = std::make_unique<SimDevice>(o);
    sim->Start();
    return sim;
  }
};
}  // namespace

// At each width every live line drawn fits (none is ever wrapped by the terminal), the last one
// of the transfer still shows percent, bytes and rate, and the wide one the bar and the times.
// What stays on the screen is the log and the summary: no live line is left behind.
TEST_F(Progress, LiveLineFitsTheTerminalsWidthAndLeavesOnlyTheLog) {
  struct Case {
    int cols;
    bool full;  // bar, elapsed and time left fit too
  };
  for (const Case c : {Case{40, false}, Case{120, true}}) {
    SCOPED_TRACE(c.cols);
    auto sim = Device();
    const PtyResult r =
        RunOnPty(QXFLASH_PATH, {"update", image, "--port", sim->PortPath()}, c.cols);
    ASSERT_EQ(r.status, 0) << r.output;
    std::vector<std::string> transfer;
    for (const std::string& piece : Drawn(r.output)) {
      if (piece.find(Shown(sim->PortPath()) + " ") != 0) continue;  // a log line
      EXPECT_LE(piece.size(), static_cast<size_t>(c.cols - 1)) << piece;
      if (std::regex_search(piece, kTransferLine)) transfer.push_back(piece);
    }
    ASSERT_FALSE(transfer.empty()) << r.output;
    const std::string& last = transfer.back();
    EXPECT_EQ(last.find(" [") != std::string::npos, c.full) << last;
    EXPECT_EQ(last.find(" elapsed") != std::string::npos, c.full) << last;
    EXPECT_EQ(last.find(" left") != std::string::npos, c.full) << last;

    Screen screen(c.cols);
    screen.Apply(r.output);
    EXPECT_EQ(screen.Unknown(), 0) << r.output;
    const std::string text = screen.Text();
    for (const char* gone : {"asking the application", "checking the protection", "%"})
      EXPECT_EQ(text.find(gone), std::string::npos) << gone << "\n" << text;
    const std::vector<std::string> rows = Lines(text);
    auto at = [&](const std::string& start) {
      return std::find_if(rows.begin(), rows.end(),
                          [&](const std::string& l) { return l.rfind(start, 0) == 0; }) -
             rows.begin();
    };
    EXPECT_LT(at("Initialized"), at(kLogWriting));
    EXPECT_LT(at(kLogWriting), at(kLogUpdated));
    EXPECT_LT(at(Shown(sim->PortPath()) + ": ok in "), static_cast<long>(rows.size())) << text;
    // The summary may be wider than the terminal: the terminal wraps it, whole.
    const std::vector<std::string> pieces = Drawn(r.output);
    EXPECT_TRUE(std::any_of(pieces.begin(), pieces.end(), [&](const std::string& p) {
      return p.rfind(Shown(sim->PortPath()) + ": ok in ", 0) == 0 &&
             p.find(" KiB/s") != std::string::npos;
    })) << r.output;
  }
}

// The width is read again when the terminal is resized: after it narrows to 40 the lines drawn
// fit 40 columns.
TEST_F(Progress, LiveLineFollowsAResize) {
  auto sim = Device();
  const std::string name = Shown(sim->PortPath());
  bool resized = false;
  size_t resizedAt = 0;
  const PtyResult r = RunOnPty(QXFLASH_PATH, {"update", image, "--port", sim->PortPath()}, 120,
                               {"TERM=xterm"}, [&](int master, const std::string& out) {
                                 if (resized || out.find(name + " write [#") == std::string::npos)
                                   return;
                                 winsize ws{};
                                 ws.ws_col = 40;
                                 ws.ws_row = 24;
                                 ::ioctl(master, TIOCSWINSZ, &ws);
                                 resized = true;
                                 resizedAt = out.size();
                               });
  ASSERT_EQ(r.status, 0) << r.output;
  ASSERT_TRUE(resized) << r.output;
  std::vector<std::string> after;
  for (const std::string& piece : Drawn(r.output.substr(resizedAt)))
    if (std::regex_search(piece, kTransferLine)) after.push_back(piece);
  ASSERT_FALSE(after.empty()) << r.output;
  EXPECT_LE(after.back().size(), 39u) << after.back();
}

// Several devices: one live line each, kept in place as a block (the cursor goes back over all
// of them), one summary line each and the table at the end; nothing of the block stays.
TEST_F(Progress, SeveralDevicesKeepOneLiveLineEach) {
  constexpr int kDevices = 3;
  std::vector<std::unique_ptr<SimDevice>> sims;
  std::vector<std::string> args{"update", image};
  for (int i = 0; i < kDevices; ++i) {
    sims.push_back(Device());
    args.insert(args.end(), {"--port", sims.back()->PortPath()});
  }
  const PtyResult r = RunOnPty(QXFLASH_PATH, args, 80);
  ASSERT_EQ(r.status, 0) << r.output;
  Screen screen(80);
  screen.Apply(r.output);
  EXPECT_EQ(screen.MaxUp(), kDevices - 1) << r.output;
  EXPECT_EQ(screen.Wraps(), 0) << screen.Text();
  const std::string text = screen.Text();
  EXPECT_EQ(text.find('%'), std::string::npos) << text;
  for (const auto& sim : sims) {
    const std::string port = sim->PortPath();
    EXPECT_NE(text.find("[" + port + "] ok in "), std::string::npos) << text;
    const std::vector<std::string> rows = Lines(text);
    EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [&](const std::string& l) {
      return std::regex_match(l, std::regex(port + " +ok +[\\d.]+ *"));  // the table's row
    })) << text;
  }
}

// Through pipes (and on a terminal that says it is dumb) not one control character: the plain
// progress lines, the handshake's line at once, and the summary.
TEST_F(Progress, PlainLinesWithoutControlCharactersOffATerminal) {
  auto one = Device(), two = Device();
  const PipedResult single = RunPiped({"update", image, "--port", one->PortPath()});
  ASSERT_EQ(single.status, 0) << single.out << single.err;
  const PipedResult several =
      RunPiped({"update", image, "--port", one->PortPath(), "--port", two->PortPath()});
  ASSERT_EQ(several.status, 0) << several.out << several.err;
  for (const std::string& text : {single.out, single.err, several.out, several.err})
    EXPECT_FALSE(HasControl(text)) << text;
  const std::vector<std::string> lines = Lines(single.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(),
            Shown(one->PortPath()) + ": asking the application, then the bootloader ...");
  for (const char* step : {"write 0%", "write 50%", "write 100%", "read 100%"})
    EXPECT_NE(std::find(lines.begin(), lines.end(), step), lines.end()) << step << single.out;
  EXPECT_EQ(lines.back().rfind(Shown(one->PortPath()) + ": ok in ", 0), 0u) << lines.back();
  EXPECT_NE(several.out.find("[" + two->PortPath() + "] write 100%"), std::string::npos)
      << several.out;

  const PtyResult dumb =
      RunOnPty(QXFLASH_PATH, {"update", image, "--port", one->PortPath()}, 80, {"TERM=dumb"});
  ASSERT_EQ(dumb.status, 0) << dumb.output;
  std::string plain = dumb.output;
  plain.erase(std::remove(plain.begin(), plain.end(), '\r'), plain.end());  // the tty's own CR
  EXPECT_FALSE(HasControl(plain)) << plain;
  EXPECT_NE(plain.find("\nwrite 50%\n"), std::string::npos) << plain;
}

// -q: the result line, and with a failure its reason; on a terminal no live line either.
TEST_F(Progress, QuietKeepsOnlyResultsAndReasons) {
  auto sim = Device();
  const PipedResult ok = RunPiped({"update", image, "--port", sim->PortPath(), "-q"});
  ASSERT_EQ(ok.status, 0) << ok.err;
  const std::vector<std::string> lines = Lines(ok.out);
  ASSERT_EQ(lines.size(), 1u) << ok.out;
  EXPECT_EQ(lines[0].rfind(Shown(sim->PortPath()) + ": ok in ", 0), 0u) << lines[0];
  EXPECT_EQ(ok.err, "");

  SimOptions silent;
  silent.silent = true;
  auto mute = Device(silent);
  const PipedResult failed = RunPiped({"update", image, "--port", mute->PortPath(), "--quiet"});
  EXPECT_EQ(failed.status, 4) << failed.out << failed.err;
  EXPECT_EQ(Lines(failed.out).size(), 1u) << failed.out;
  EXPECT_EQ(failed.out.rfind(Shown(mute->PortPath()) + ": FAILED in ", 0), 0u) << failed.out;
  ASSERT_EQ(Lines(failed.err).size(), 1u) << failed.err;
  EXPECT_NE(failed.err.find("no bootloader answered"), std::string::npos) << failed.err;

  // A single job: its done line and the summary, which counts the region whole (its last
  // block is seen only as the job's end).
  SimDevice quick;
  quick.Start();
  const PipedResult job = RunPiped(
      {"read", "--target", "1", "--region", "0", dir / "t1.bin", "--port", quick.PortPath(), "-q"});
  ASSERT_EQ(job.status, 0) << job.out << job.err;
  const std::vector<std::string> jobLines = Lines(job.out);
  ASSERT_EQ(jobLines.size(), 2u) << job.out;
  EXPECT_EQ(jobLines[0].rfind("Read done: 512 blocks (65536 bytes)", 0), 0u) << jobLines[0];
  EXPECT_TRUE(std::regex_match(
      jobLines[1],
      std::regex(Shown(quick.PortPath()) + R"(: ok in [\d.]+ s; read [\d.]+ KiB/s \(64\.0 KiB\))")))
      << jobLines[1];

  const PtyResult onTerminal =
      RunOnPty(QXFLASH_PATH, {"update", image, "--port", sim->PortPath(), "-q"}, 80);
  ASSERT_EQ(onTerminal.status, 0) << onTerminal.output;
  EXPECT_EQ(onTerminal.output.find('\x1b'), std::string::npos) << onTerminal.output;
  EXPECT_EQ(Lines(onTerminal.output).size(), 1u) << onTerminal.output;
}

// -v: each phase's time as it ends, and a block the device did not acknowledge as it is sent
// again.
TEST_F(Progress, VerboseAddsPhaseTimesAndRetriedBlocks) {
  SimOptions lossy;
  lossy.nakEvery = 20;  // refused at once: sent again without a wait
  auto sim = Device(lossy);
  const PipedResult r = RunPiped({"update", image, "--port", sim->PortPath(), "-v"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::vector<std::string> lines = Lines(r.out);
  const std::regex took(
      R"(^(handshake|link|protection|write|read-back|compare|run request|close|run check) took \d+\.\d\d s$)");
  std::vector<std::string> phases;
  for (const std::string& l : lines) {
    std::smatch m;
    if (std::regex_match(l, m, took)) phases.push_back(m[1]);
  }
  for (const char* phase :
       {"handshake", "protection", "write", "read-back", "compare", "run check"})
    EXPECT_NE(std::find(phases.begin(), phases.end(), phase), phases.end()) << phase << "\n"
                                                                            << r.out;
  EXPECT_LT(std::find(phases.begin(), phases.end(), "write"),
            std::find(phases.begin(), phases.end(), "read-back"));
  const bool retried = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return std::regex_match(
        l, std::regex(R"(^block at 0x[0-9A-F]{5} tried again \(\d+ retried in this write\)$)"));
  });
  EXPECT_TRUE(retried) << r.out;
  // Without -v neither.
  const PipedResult usual = RunPiped({"update", image, "--port", sim->PortPath()});
  ASSERT_EQ(usual.status, 0) << usual.err;
  EXPECT_EQ(usual.out.find(" took "), std::string::npos) << usual.out;
  EXPECT_EQ(usual.out.find("tried again"), std::string::npos) << usual.out;
}

// The station on a terminal: the running device's live line with the tally right below it; the
// device's result line stays, and at Ctrl-C (typed on the terminal) the last tally is the one
// tally left on the screen.
TEST_F(Progress, StationKeepsTheTallyBelowTheLiveLines) {
  auto sim = Device();
  const std::string dev = dir / "dev";
  std::filesystem::create_directory(dev);
  std::filesystem::create_symlink(sim->SlavePath(), std::filesystem::path(dev) / "ttyACM0");
  bool tallyBelow = false, stopped = false;
  Screen seen(80);
  size_t applied = 0;
  const PtyResult r = RunOnPty(
      QXFLASH_PATH, {"watch", image, "--dev-root", dev, "--match", "ttyACM*", "--poll-ms", "50"},
      80, {"TERM=xterm"}, [&](int master, const std::string& out) {
        seen.Apply(out.substr(applied));
        applied = out.size();
        const std::vector<std::string>& rows = seen.Rows();
        if (rows.size() >= 2 && rows.back().rfind("tally: ", 0) == 0 &&
            std::regex_search(rows[rows.size() - 2], kTransferLine))
          tallyBelow = true;
        if (!stopped && out.find("tally: 1 updated") != std::string::npos) {
          stopped = ::write(master, "\x03", 1) == 1;  // Ctrl-C
        }
      });
  EXPECT_EQ(r.status, 130) << r.output;
  EXPECT_TRUE(tallyBelow) << r.output;
  Screen screen(80);
  screen.Apply(r.output);
  std::vector<std::string> rows = screen.Rows();
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back(), "tally: 1 updated, 0 failed, 0 stopped, 0 running") << screen.Text();
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                          [](const std::string& l) { return l.rfind("tally: ", 0) == 0; }),
            1)
      << screen.Text();
  EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](const std::string& l) {
    return l.rfind("ttyACM0  ok  ", 0) == 0;
  })) << screen.Text();
}
