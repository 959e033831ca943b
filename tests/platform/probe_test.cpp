#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "PtyPair.h"
#include "TestSupport.h"
#include "ports/PortProbe.h"
#include "ports/PortRoots.h"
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

namespace {
// A /dev of pseudo-terminals and the sysfs that tells what each is: USB ports, a UART, the
// serial driver's placeholder without one, a console. Opens of the nodes are watched.
struct SystemList : ::testing::Test {
  qxtest::TempDir tmp;
  fs::path dev = tmp.path() / "dev", sys = tmp.path() / "sys";
  std::vector<std::unique_ptr<PtyPair>> ptys;
  int watch = -1;

  void SetUp() override {
    fs::create_directories(dev);
    fs::create_directories(sys / "class" / "tty");
    watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    plat::SetPortRoots({dev.string(), sys.string()});
  }
  void TearDown() override {
    plat::SetPortRoots({});
    ::unsetenv("QXUPDATE_EXTRA_PORTS");
    if (watch >= 0) ::close(watch);
  }
  // A node named name in dev, its opens watched.
  const std::string& Node(const std::string& name) {
    ptys.push_back(std::make_unique<PtyPair>());
    const std::string& slave = ptys.back()->SlavePath();
    fs::create_symlink(slave, dev / name);
    EXPECT_GE(::inotify_add_watch(watch, slave.c_str(), IN_OPEN), 0);
    return slave;
  }
  fs::path Class(const std::string& name) {
    const fs::path cls = sys / "class" / "tty" / name;
    fs::create_directories(cls);
    return cls;
  }
  void Usb(const std::string& name) {
    Node(name);
    const fs::path device = sys / "devices" / "usb1" / ("1-" + name);
    fs::create_directories(device / "1.0");
    std::ofstream(device / "idVendor") << "0483\n";
    std::ofstream(device / "idProduct") << "5740\n";
    fs::create_symlink(device / "1.0", Class(name) / "device");
  }
  void Uart(const std::string& name, const std::string& type) {
    Node(name);
    const fs::path device = sys / "devices" / "serial8250" / name;
    fs::create_directories(device);
    fs::create_symlink(device, Class(name) / "device");
    std::ofstream(Class(name) / "type") << type << "\n";
  }
  bool Opened() {
    char buf[4096];
    return ::read(watch, buf, sizeof buf) > 0;
  }
};
}  // namespace

// The list comes from the system's list of serial ports, filtered as qxflash list does, with
// nothing opened: ttyACM first, then ttyUSB, ttyS and the others, by number; the extra ports
// after them.
TEST_F(SystemList, PortsComeFromTheSystemsListWithNothingOpened) {
  Usb("ttyACM10");
  Usb("ttyACM2");
  Usb("ttyUSB0");
  Uart("ttyS3", "4");
  Uart("ttyS0", "0");  // the driver's placeholder: no UART behind it
  Uart("ttyAMA0", "0");
  Uart("ttyAMA1", "1");
  Node("tty5");  // a console: no device behind its sysfs entry
  Class("tty5");
  fs::create_symlink(dev / "ttyACM2", dev / "ttyACM-alias");  // no "tty" family of its own
  PtyPair extra;
  ASSERT_GE(::inotify_add_watch(watch, extra.SlavePath().c_str(), IN_OPEN), 0);
  const std::string extras = extra.SlavePath() + ":/tmp/qx-no-such-port";
  ::setenv("QXUPDATE_EXTRA_PORTS", extras.c_str(), 1);
  EXPECT_EQ(ListComPorts(), (std::vector<std::string>{"ttyACM2", "ttyACM10", "ttyUSB0", "ttyS3",
                                                      "ttyAMA1", extra.SlavePath()}));
  EXPECT_FALSE(Opened()) << "a port's node was opened";
}
