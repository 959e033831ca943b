// qxflash list against trees of the test's own (port names that lead to pseudo-terminals, a
// sysfs with their USB identities) and the real /proc: what each line says, its JSON, and a
// port a child process holds; and a busy port's holder named in an update's reason.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "HeldPort.h"
#include "PtyPair.h"
#include "RunProgram.h"
#include "TestSupport.h"

using namespace qxtest;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {
struct TUsb {
  std::string manufacturer, product, serial;  // empty: the device gives none (no file)
};

struct List : ::testing::Test {
  TempDir dir;
  const std::string dev = dir / "dev";
  const std::string sys = dir / "sys";
  PtyPair acm, usb, uart, console, noUart;

  void SetUp() override {
    fs::create_directories(dev);
    fs::create_directories(fs::path(sys) / "class" / "tty");
    ::unsetenv("QXUPDATE_EXTRA_PORTS");
  }
  void Port(const std::string& name, const PtyPair& pty) {
    fs::create_symlink(pty.SlavePath(), fs::path(dev) / name);
  }
  fs::path Class(const std::string& name) {
    const fs::path cls = fs::path(sys) / "class" / "tty" / name;
    fs::create_directories(cls);
    return cls;
  }
  // A USB device at `where`; the port's device link leads to its interface (ttyACM) or to the
  // converter's port below it (ttyUSB).
  void Usb(const std::string& name, const std::string& where, const TUsb& u, bool below) {
    const fs::path device = fs::path(sys) / "devices" / "pci0000:00" / "usb1" / where;
    fs::path iface = device / (where + ":1.0");
    if (below) iface /= name;
    fs::create_directories(iface);
    std::ofstream(device / "idVendor") << "0483\n";
    std::ofstream(device / "idProduct") << "5740\n";
    if (!u.manufacturer.empty()) std::ofstream(device / "manufacturer") << u.manufacturer << "\n";
    if (!u.product.empty()) std::ofstream(device / "product") << u.product << "\n";
    if (!u.serial.empty()) std::ofstream(device / "serial") << u.serial << "\n";
    fs::create_symlink(iface, Class(name) / "device");
  }
  // A serial driver's port with its UART type (0: none behind it).
  void Uart(const std::string& name, const std::string& type) {
    const fs::path device = fs::path(sys) / "devices" / "platform" / "serial8250" / name;
    fs::create_directories(device);
    const fs::path cls = Class(name);
    fs::create_symlink(device, cls / "device");
    std::ofstream(cls / "type") << type << "\n";
  }
  void Layout() {
    Port("ttyACM0", acm);
    Usb("ttyACM0", "1-1.2", {"QX Electronics", "QX40528 CAN Analyzer USB", "0042A1"}, false);
    Port("ttyUSB0", usb);
    Usb("ttyUSB0", "1-1.3", {}, true);
    Port("ttyS0", uart);
    Uart("ttyS0", "4");
    Port("ttyS1", noUart);
    Uart("ttyS1", "0");
    Port("tty5", console);  // a console: no device behind its sysfs entry
    Class("tty5");
  }
  ProgramResult Run(std::vector<std::string> more = {}) {
    std::vector<std::string> args{"list", "--dev-root", dev, "--sys-root", sys};
    args.insert(args.end(), more.begin(), more.end());
    return RunProgram(QXFLASH_PATH, args);
  }
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
};
}  // namespace

TEST_F(List, EachSerialPortWithWhatTheSystemTellsOfIt) {
  Layout();
  HeldPort minicom(acm.SlavePath(), "minicom");
  const ProgramResult r = Run();
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string pid = std::to_string(minicom.Pid());
  const std::vector<std::string> want{
      "ttyACM0  0483:5740  QX Electronics  QX40528 CAN Analyzer USB  serial 0042A1  usb 1-1.2  "
      "in use by minicom (pid " +
          pid + ")",
      "ttyS0",
      "ttyUSB0  0483:5740  usb 1-1.3",
  };
  EXPECT_EQ(Lines(r.out), want) << r.out;
  // Let go, the port is listed without it.
  minicom.End();
  EXPECT_EQ(Lines(Run().out).front(),
            "ttyACM0  0483:5740  QX Electronics  QX40528 CAN Analyzer USB  serial 0042A1  usb "
            "1-1.2");
}

TEST_F(List, JsonLinesCarryTheSameFields) {
  Layout();
  HeldPort held(usb.SlavePath(), "qxholder");
  const ProgramResult r = Run({"--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::map<std::string, json> byPort;
  for (const std::string& l : Lines(r.out)) {
    const json j = json::parse(l);
    byPort[j.at("port")] = j;
  }
  ASSERT_EQ(byPort.size(), 3u) << r.out;
  const json& a = byPort.at("ttyACM0");
  EXPECT_EQ(a.at("usb").at("vendor"), "0483");
  EXPECT_EQ(a.at("usb").at("product"), "5740");
  EXPECT_EQ(a.at("usb").at("manufacturer"), "QX Electronics");
  EXPECT_EQ(a.at("usb").at("product_name"), "QX40528 CAN Analyzer USB");
  EXPECT_EQ(a.at("usb").at("serial"), "0042A1");
  EXPECT_EQ(a.at("usb").at("location"), "1-1.2");
  EXPECT_TRUE(a.at("in_use").is_null());
  EXPECT_EQ(a.at("holders"), json::array());
  const json& u = byPort.at("ttyUSB0");
  EXPECT_TRUE(u.at("usb").at("serial").is_null());
  EXPECT_TRUE(u.at("usb").at("manufacturer").is_null());
  EXPECT_EQ(u.at("in_use"), true);
  ASSERT_EQ(u.at("holders").size(), 1u);
  EXPECT_EQ(u.at("holders")[0].at("pid"), held.Pid());
  EXPECT_EQ(u.at("holders")[0].at("name"), "qxholder");
  EXPECT_TRUE(byPort.at("ttyS0").at("usb").is_null());
}

// The named extra ports: a path that is a port (once, by its device), a network port as given,
// a path that is no port left out. A device's odd strings stay one line, and the JSON whole.
// No port at all: nothing on stdout (a script reading it gets no line), the reason on stderr,
// exit 0; with ports, stderr stays empty.
TEST_F(List, NoPortIsSaidOnStderr) {
  for (const std::vector<std::string>& more : {std::vector<std::string>{}, {"--json"}}) {
    const ProgramResult none = Run(more);
    EXPECT_EQ(none.status, 0);
    EXPECT_TRUE(none.out.empty()) << none.out;
    EXPECT_EQ(none.err,
              "qxflash: no serial port found: plug the analyzer in (and check its cable), then "
              "list again\n");
  }
  Port("ttyACM0", acm);
  const ProgramResult one = Run();
  EXPECT_EQ(Lines(one.out), std::vector<std::string>{"ttyACM0"});
  EXPECT_TRUE(one.err.empty()) << one.err;
}

TEST_F(List, ExtraPortsAndOddStrings) {
  Port("ttyACM0", acm);
  Usb("ttyACM0", "2-1", {"Bad\tMaker", "Caf\xc3\xa9 \xff", ""}, false);
  const std::string extra =
      usb.SlavePath() + ":" + acm.SlavePath() + ":" + (dir / "nothing") + ":rfc2217://box:4001";
  ::setenv("QXUPDATE_EXTRA_PORTS", extra.c_str(), 1);
  const ProgramResult r = Run();
  ::unsetenv("QXUPDATE_EXTRA_PORTS");
  const std::string pts = usb.SlavePath();
  // The names stand in a column as wide as the longest.
  const std::string pad(std::string("rfc2217://box:4001").size() - 7, ' ');
  const std::vector<std::string> want{
      "ttyACM0" + pad + "  0483:5740  Bad?Maker  Caf\xc3\xa9 ?  usb 2-1",
      pts,
      "rfc2217://box:4001",
  };
  EXPECT_EQ(Lines(r.out), want) << r.out;
  ::setenv("QXUPDATE_EXTRA_PORTS", extra.c_str(), 1);
  const ProgramResult j = Run({"--json"});
  ::unsetenv("QXUPDATE_EXTRA_PORTS");
  const std::vector<std::string> lines = Lines(j.out);
  ASSERT_EQ(lines.size(), 3u) << j.out;
  EXPECT_EQ(json::parse(lines[0]).at("usb").at("product_name"), "Caf\xc3\xa9 \xef\xbf\xbd");
  EXPECT_TRUE(json::parse(lines[2]).at("holders").is_null());
}

// What a terminal acts on, as a byte or as a code point: C0, DEL, C1 (0x9B is CSI), the
// bidirectional controls. Bytes that are not UTF-8 too, unless the JSON replaced them.
bool HoldsControls(const std::string& text) {
  for (const char* bad : {"\x1b", "\x07", "\x7f", "\x9b", "\xc2\x9b", "\xe2\x80\xae",
                          "\xe2\x81\xa6", "\xff", "\r", "\t", "\b"})
    if (text.find(bad) != std::string::npos) return true;
  return false;
}

// Hostile strings from a device (its product string) and from a holder (its process name):
// '?' on the terminal, the same values escaped in the JSON (bytes that are not UTF-8 as
// U+FFFD), in the busy reason the holder's name as list shows it.
TEST_F(List, HostileStringsAreShownHarmless) {
  struct TCase {
    std::string raw, shown, json;
  };
  const std::vector<TCase> cases = {
      {"esc\x1b[2J\x1b]0;t\x07", "esc?[2J?]0;t?", "esc\x1b[2J\x1b]0;t\x07"},
      {"csi\x9b"
       "31m",
       "csi?31m",
       "csi\xef\xbf\xbd"
       "31m"},
      {"csi\xc2\x9b"
       "31m",
       "csi?31m",
       "csi\xc2\x9b"
       "31m"},
      {"bad\xff\xc3", "bad??", "bad\xef\xbf\xbd\xef\xbf\xbd"},
      {"rlo\xe2\x80\xae"
       "fdp.exe",
       "rlo?fdp.exe",
       "rlo\xe2\x80\xae"
       "fdp.exe"},
      {"iso\xe2\x81\xa6x\xe2\x81\xa9", "iso?x?", "iso\xe2\x81\xa6x\xe2\x81\xa9"},
      {"del\x7f\b", "del??", "del\x7f\b"},
  };
  std::vector<std::unique_ptr<PtyPair>> ptys;
  for (size_t i = 0; i < cases.size(); ++i) {
    ptys.push_back(std::make_unique<PtyPair>());
    const std::string name = "ttyACM" + std::to_string(i);
    Port(name, *ptys.back());
    Usb(name, "3-" + std::to_string(i + 1), {"Maker", cases[i].raw, ""}, false);
  }
  const char holderName[] =
      "\x1b[8mx\x9b\xe2\x80\xae";  // 15 bytes at most: the system keeps no more
  HeldPort holder(ptys[0]->SlavePath(), holderName);
  const std::string pid = std::to_string(holder.Pid());

  const ProgramResult r = Run();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(HoldsControls(r.out)) << r.out;
  const std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), cases.size()) << r.out;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].shown);
    std::string want = "ttyACM" + std::to_string(i) + "  0483:5740  Maker  " + cases[i].shown +
                       "  usb 3-" + std::to_string(i + 1);
    if (i == 0) want += "  in use by ?[8mx?? (pid " + pid + ")";
    EXPECT_EQ(lines[i], want);
  }

  const ProgramResult j = Run({"--json"});
  ASSERT_EQ(j.status, 0) << j.err;
  EXPECT_FALSE(HoldsControls(j.out)) << j.out;
  const std::vector<std::string> jsonLines = Lines(j.out);
  ASSERT_EQ(jsonLines.size(), cases.size()) << j.out;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].shown);
    EXPECT_EQ(json::parse(jsonLines[i]).at("usb").at("product_name"), cases[i].json);
  }
  EXPECT_EQ(json::parse(jsonLines[0]).at("holders")[0].at("name"),
            "\x1b[8mx\xef\xbf\xbd\xe2\x80\xae");

  // The busy reason of an update names the holder as list does.
  PutFile(dir / "fw.sim", Pattern(300, 1));
  const ProgramResult busy =
      RunProgram(QXFLASH_PATH, {"update", dir / "fw.sim", "--port", ptys[0]->SlavePath()});
  EXPECT_EQ(busy.status, 3) << busy.out << busy.err;
  EXPECT_FALSE(HoldsControls(busy.err)) << busy.err;
  EXPECT_NE(busy.err.find("is busy: held by ?[8mx?? (pid " + pid + "); close that program"),
            std::string::npos)
      << busy.err;
}

TEST(ListOptions, TheSeamsAndJsonBelongToTheirCommands) {
  const ProgramResult r = RunProgram(QXFLASH_PATH, {"help", "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("unexpected argument '--json'"), std::string::npos) << r.err;
  const ProgramResult help = RunProgram(QXFLASH_PATH, {"--help"});
  EXPECT_NE(help.out.find("qxflash list [--json]"), std::string::npos);
  EXPECT_EQ(help.out.find("--dev-root"), std::string::npos);
}

// An update on a port a child holds: its reason names the holder and keeps the advice.
TEST(BusyPort, TheUpdatesReasonNamesTheHolder) {
  TempDir dir;
  PutFile(dir / "fw.sim", Pattern(300, 1));
  PtyPair pty;
  HeldPort holder(pty.SlavePath(), "minicom");
  const ProgramResult r =
      RunProgram(QXFLASH_PATH, {"update", dir / "fw.sim", "--port", pty.SlavePath()});
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_NE(r.err.find("Port " + pty.SlavePath() + " is busy: held by minicom (pid " +
                       std::to_string(holder.Pid()) + "); close that program and try again."),
            std::string::npos)
      << r.err;
}
