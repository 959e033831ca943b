/*
 * Checks how serial ports are found and named, with symbolic links to pseudo-terminals in place of
 * hardware. The fixture's tests fill a temporary folder with links and hand it to ProbePorts with
 * the families and number ranges to try. The ListComPorts tests go through the process environment
 * instead, so they allow for whatever other ports the machine has.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "PtyPair.h"
#include "TestSupport.h"
#include "ports/PortProbe.h"
#include "serial/CommInt.h"

namespace fs = std::filesystem;

namespace {
// A folder standing in for /dev, with entries linked to pseudo-terminals.
struct ProbeFolder : ::testing::Test {
  qxtest::TempDir tmp;
  fs::path dir = tmp.path();
  void Link(const std::string& name, const std::string& target) {
    fs::create_symlink(target, dir / name);
  }
  std::string Folder() const { return dir.string() + "/"; }
};
}  // namespace

TEST_F(ProbeFolder, ListsPresentPortsInNumericOrderFamilyByFamily) {
  PtyPair a, b, c, d;
  Link("ttyUSB10", a.SlavePath());
  Link("ttyUSB2", b.SlavePath());
  Link("ttyACM3", c.SlavePath());
  Link("ttyS1", d.SlavePath());
  Link("ttyACM1", "/dev/pts/does-not-exist");  // a dangling entry is absent
  std::vector<PortFamily> families = {{"ttyACM", 0, 255}, {"ttyUSB", 0, 255}, {"ttyS", 0, 31}};
  // Numbers are compared as numbers, so 2 comes before 10, where text order would swap them; ttyS1
  // ends the list because its family is given last.
  EXPECT_EQ(ProbePorts(Folder(), families),
            (std::vector<std::string>{"ttyACM3", "ttyUSB2", "ttyUSB10", "ttyS1"}));
}

TEST_F(ProbeFolder, NumbersOutsideAFamilysRangeAreNeverListed) {
  PtyPair a, b;
  Link("ttyS31", a.SlavePath());
  Link("ttyS32", b.SlavePath());
  // The upper bound is inclusive: 31 is listed and 32 is not, though both links lead to live
  // terminals.
  EXPECT_EQ(ProbePorts(Folder(), {{"ttyS", 0, 31}}), (std::vector<std::string>{"ttyS31"}));
}

TEST_F(ProbeFolder, PortHeldByAnotherProgramIsStillListed) {
  PtyPair a;
  Link("ttyACM0", a.SlavePath());
  TComm holder;
  holder.DeviceName = a.SlavePath();
  holder.Open();
  // The holder is still open here, so a probe that took a busy port for an absent one would return
  // an empty list.
  EXPECT_EQ(ProbePorts(Folder(), {{"ttyACM", 0, 3}}), (std::vector<std::string>{"ttyACM0"}));
}

TEST_F(ProbeFolder, EmptyFolderGivesEmptyList) {
  EXPECT_TRUE(ProbePorts(Folder(), {{"ttyACM", 0, 255}}).empty());
}

TEST(DevicePath, EntryGetsTheDevicePrefixUnlessAlreadyAPath) {
  EXPECT_EQ(DevicePath("ttyACM0"), "/dev/ttyACM0");
  EXPECT_EQ(DevicePath("/tmp/sim/port"), "/tmp/sim/port");
  EXPECT_EQ(DevicePath(""), "/dev/");
  EXPECT_EQ(DevicePath("rfc2217://box:4001"), "rfc2217://box:4001");
}

TEST(ListComPorts, ExtraPortsFromTheEnvironmentComeLastWhenPresent) {
  PtyPair a;
  std::string value = a.SlavePath() + ":/tmp/qx-no-such-port:relative";
  ::setenv("QXUPDATE_EXTRA_PORTS", value.c_str(), 1);
  // The variable is removed before the first assertion, since a failing ASSERT returns at once and
  // would leave it set for later tests.
  std::vector<std::string> ports = ListComPorts();
  ::unsetenv("QXUPDATE_EXTRA_PORTS");
  ASSERT_FALSE(ports.empty());
  // The terminal is the first of three entries, so finding it last shows that neither later entry
  // was added after it.
  EXPECT_EQ(ports.back(), a.SlavePath());
  for (const std::string& p : ports) EXPECT_NE(p, "/tmp/qx-no-such-port");
}

TEST(ListComPorts, AnExtraPortAlreadyListedIsDroppedAndNetworkPortsAreListedAsGiven) {
  PtyPair a;
  const std::string net = "rfc2217://192.0.2.7:4001";  // nothing answers there: never probed
  std::string value = a.SlavePath() + ":" + net + ":" + a.SlavePath() + ":" + net;
  ::setenv("QXUPDATE_EXTRA_PORTS", value.c_str(), 1);
  std::vector<std::string> ports = ListComPorts();
  ::unsetenv("QXUPDATE_EXTRA_PORTS");
  ASSERT_GE(ports.size(), 2u);
  EXPECT_EQ(std::count(ports.begin(), ports.end(), a.SlavePath()), 1);
  EXPECT_EQ(std::count(ports.begin(), ports.end(), net), 1);
  // Four entries shrink to two, and the repeated terminal does not move behind the network port.
  EXPECT_EQ(ports.back(), net);
}

TEST(SplitPortList, NetworkEntriesKeepTheirColons) {
  struct Case {
    const char* value;
    char separator;
    std::vector<std::string> entries;
  };
  // Empty entries are kept: the two separators in "::" give three of them.
  const Case cases[] = {
      {"/a:/b", ':', {"/a", "/b"}},
      {"rfc2217://box:4001", ':', {"rfc2217://box:4001"}},
      {"/a:rfc2217://box:4001:/b", ':', {"/a", "rfc2217://box:4001", "/b"}},
      {"rfc2217://[::1]:4001:rfc2217://10.0.0.2:7",
       ':',
       {"rfc2217://[::1]:4001", "rfc2217://10.0.0.2:7"}},
      {"COM3;rfc2217://box:4001;\\\\.\\COM4", ';', {"COM3", "rfc2217://box:4001", "\\\\.\\COM4"}},
      {"::", ':', {"", "", ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitPortList(c.value, c.separator), c.entries) << c.value;
}
