// Who holds a port, from /proc: a child holding a pseudo-terminal seen in the real /proc, and
// the busy port's sentences from trees of the test's own (a holder, ModemManager, neither).
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "HeldPort.h"
#include "PtyPair.h"
#include "TestSupport.h"
#include "comm/CommError.h"
#include "comm/PortHolder.h"

using namespace qxtest;
namespace fs = std::filesystem;

namespace {
bool Holds(const std::vector<TPortHolder>& holders, int pid, const std::string& name) {
  for (const TPortHolder& h : holders)
    if (h.pid == pid && h.name == name) return true;
  return false;
}
}  // namespace

TEST(PortHolder, AChildHoldingThePortIsSeenInProcUntilItEnds) {
  PtyPair pty;
  HeldPort child(pty.SlavePath(), "qxholder");
  EXPECT_TRUE(Holds(PortHolders(pty.SlavePath(), ""), child.Pid(), "qxholder"));
  // A link to the port is the port.
  TempDir dir;
  const std::string link = dir / "ttyACM7";
  fs::create_symlink(pty.SlavePath(), link);
  EXPECT_TRUE(Holds(PortHolders(link, ""), child.Pid(), "qxholder"));
  bool inMap = false;
  for (const auto& [device, holders] : HeldDevices(""))
    if (Holds(holders, child.Pid(), "qxholder")) inMap = true;
  EXPECT_TRUE(inMap);
  const ECommError busy = BusyError(EBUSY, pty.SlavePath(), "");
  EXPECT_NE(
      std::string(busy.what()).find("held by qxholder (pid " + std::to_string(child.Pid()) + ")"),
      std::string::npos)
      << busy.what();
  child.End();
  EXPECT_TRUE(PortHolders(pty.SlavePath(), "").empty());
}

// A /proc of the test's own: process folders with a comm and fd links.
struct FakeProc : ::testing::Test {
  TempDir dir;
  PtyPair pty;
  const std::string root = dir / "proc";
  void Process(int pid, const std::string& comm, const std::vector<std::string>& fds) {
    const fs::path p = fs::path(root) / std::to_string(pid);
    fs::create_directories(p / "fd");
    std::ofstream(p / "comm") << comm << "\n";
    for (size_t i = 0; i < fds.size(); ++i)
      fs::create_symlink(fds[i], p / "fd" / std::to_string(i + 3));
  }
  std::string Busy() { return BusyError(EBUSY, pty.SlavePath(), root).what(); }
};

TEST_F(FakeProc, TheBusySentenceNamesWhatTheSystemShows) {
  fs::create_directories(fs::path(root) / "self");  // not a process folder
  Process(1, "systemd", {"/dev/null"});
  Process(4242, "minicom", {"/dev/null", pty.SlavePath()});
  EXPECT_EQ(HoldersText(PortHolders(pty.SlavePath(), root)), "minicom (pid 4242)");
  EXPECT_FALSE(ModemManagerRuns(root));
  const std::string held = Busy();
  EXPECT_NE(held.find("is busy: held by minicom (pid 4242); close that program and try again."),
            std::string::npos)
      << held;
  Process(4300, "picocom", {pty.SlavePath()});
  EXPECT_NE(Busy().find("held by minicom (pid 4242) and picocom (pid 4300); close those programs"),
            std::string::npos)
      << Busy();
}

TEST_F(FakeProc, AnUnseenHolderWithModemManagerRunningPointsToTheRule) {
  Process(1, "systemd", {});
  Process(812, "ModemManager", {});  // its open files hidden, as root's are from a user
  EXPECT_TRUE(ModemManagerRuns(root));
  const std::string mm = Busy();
  for (const char* part : {"another program holds it; ModemManager runs here and probes new "
                           "ports for some seconds after plugging in",
                           "close that program, or try again in half a minute",
                           "the README's Troubleshooting (ModemManager)"})
    EXPECT_NE(mm.find(part), std::string::npos) << part << "\n" << mm;
  // Seen holding the port (run as root), it is named with its habit.
  Process(813, "ModemManager", {pty.SlavePath()});
  const std::string named = Busy();
  EXPECT_NE(named.find("held by ModemManager (pid 813); ModemManager probes new ports"),
            std::string::npos)
      << named;
}

TEST_F(FakeProc, NeitherSeenGivesThePlainSentence) {
  Process(1, "systemd", {"/dev/null"});
  EXPECT_NE(Busy().find("is busy (Device or resource busy): another program holds it; close that "
                        "program and try again."),
            std::string::npos)
      << Busy();
  EXPECT_EQ(Busy().find("ModemManager"), std::string::npos);
}

// The ModemManager sentence names the guide of the package installed: qxflash's or qxupdate's,
// each in its own folder; a program with no guide beside it names the sources' README.
TEST(CommGuide, AnInstalledProgramNamesItsOwnPackagesGuide) {
  TempDir dir;
  const fs::path usr = dir.path() / "usr";
  fs::create_directories(usr / "bin");
  fs::create_directories(usr / "share" / "doc" / "qxflash");
  std::ofstream(usr / "share" / "doc" / "qxflash" / "README.md") << "guide\n";
  EXPECT_EQ(CommGuideOf((usr / "bin" / "qxflash").string()),
            (usr / "share" / "doc" / "qxflash" / "README.md").string());
  EXPECT_EQ(CommGuideOf((usr / "bin" / "qxupdate").string()), "");  // qxflash's is not its own
  fs::create_directories(usr / "share" / "doc" / "qxupdate" / "README.md");  // not a file
  EXPECT_EQ(CommGuideOf((usr / "bin" / "qxupdate").string()), "");
  EXPECT_EQ(CommGuideOf(""), "");
  EXPECT_EQ(CommGuide(), "");  // this test program is not installed
}
