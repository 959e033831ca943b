// qxflash watch, --record and --expect-sha256: analyzers plugged and pulled under watched names
// (links to simulated devices in a folder of the test's own, with a USB identity tree beside
// it), the record read back field by field, images refused by their hash, record files refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "RfcServer.h"
#include "RunProgram.h"
#include "SimDevice.h"
#include "TestSupport.h"
#include "serial/CommInt.h"

using namespace qxtest;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {
constexpr uint32_t kRegion0 = 0x8000;
// sha256 of Pattern(3 * 128 + 7, 5), worked out apart from the tool.
const char kImageSha[] = "d27fe66b8e764bd7bec067ff14147ce57da013e64f1b4a757ebf17f50073c07c";
const char kOtherSha[] = "0000000000000000000000000000000000000000000000000000000000000001";

int RunRequests(const SimDevice& sim) {
  const std::vector<std::string> f = sim.Frames();
  return static_cast<int>(std::count(f.begin(), f.end(), "0003F000410000"));
}

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A step of a station's run: once ready() holds, act() runs and the next step waits.
struct TStep {
  std::function<bool()> ready;
  std::function<void()> act = [] {};
};

struct Watch : ::testing::Test {
  TempDir dir;
  const std::string dev = dir / "dev";
  const std::string sys = dir / "sys";
  const std::string record = dir / "record.jsonl";
  std::string image;

  void SetUp() override {
    fs::create_directories(dev);
    fs::create_directories(fs::path(sys) / "class" / "tty");
    image = dir / "fw.sim";
    PutFile(image, Pattern(3 * 128 + 7, 5));
  }
  void Plug(const std::string& name, const SimDevice& sim) {
    fs::create_symlink(sim.SlavePath(), fs::path(dev) / name);
  }
  void Pull(const std::string& name) { fs::remove(fs::path(dev) / name); }
  // sysfs as Linux lays out a CDC ACM port: class/tty/NAME/device is the USB interface, the
  // device with its ids one folder up.
  void Usb(const std::string& name, const std::string& serial, const std::string& where) {
    const fs::path usb = fs::path(sys) / "devices" / "pci0000:00" / "usb1" / where;
    fs::create_directories(usb / (where + ":1.0"));
    std::ofstream(usb / "idVendor") << "1d50\n";
    std::ofstream(usb / "idProduct") << "6018\n";
    std::ofstream(usb / "serial") << serial << "\n";
    const fs::path cls = fs::path(sys) / "class" / "tty" / name;
    fs::remove_all(cls);
    fs::create_directories(cls);
    fs::create_symlink(usb / (where + ":1.0"), cls / "device");
  }
  std::vector<json> Records() const {
    std::vector<json> lines;
    std::istringstream in(Slurp(record));
    for (std::string l; std::getline(in, l);) lines.push_back(json::parse(l));
    return lines;
  }
  size_t RecordCount() const {
    const std::string text = Slurp(record);
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  // The station with the test's folders, short looks and settle time; the steps in turn, then
  // Ctrl-C (or the signal given). A step that never gets ready ends the station too (and fails
  // the test).
  ProgramResult Station(std::vector<std::string> args, std::vector<TStep> steps, int end = SIGINT) {
    std::vector<std::string> all{"watch", image,       "--dev-root", dev,        "--sys-root",
                                 sys,     "--poll-ms", "50",         "--settle", "1"};
    all.insert(all.end(), args.begin(), args.end());
    size_t step = 0;
    bool sent = false;
    auto since = Clock::now();
    ProgramResult r = RunProgram(QXFLASH_PATH, all, [&] {
      if (sent) return 0;
      if (step < steps.size() && Clock::now() - since > kHangLimit) {
        ADD_FAILURE() << "step " << step << " never got ready";
        step = steps.size();
      }
      if (step < steps.size() && steps[step].ready()) {
        steps[step++].act();
        since = Clock::now();
      }
      if (step < steps.size()) return 0;
      sent = true;
      return end;
    });
    EXPECT_EQ(step, steps.size()) << r.out << r.err;
    return r;
  }
  std::function<bool()> Records(size_t n) {
    return [this, n] { return RecordCount() >= n; };
  }
  static std::function<bool()> After(int ms) {
    auto start = std::make_shared<Clock::time_point>();
    return [start, ms] {
      if (*start == Clock::time_point{}) *start = Clock::now();
      return Clock::now() - *start >= std::chrono::milliseconds(ms);
    };
  }
};

// Devices present at the start are updated once per plug: a port back within the settle time
// (1 s here) is the same plug, gone longer it is a new one, and back with another serial number
// it is another device. ttyS0 is no USB port and is never touched.
TEST_F(Watch, EachPlugIsUpdatedOnce) {
  SimDevice a, b, d, e, uart;
  for (SimDevice* s : {&a, &b, &d, &e, &uart}) s->Start();
  Usb("ttyACM0", "A1", "1-2");
  Usb("ttyACM1", "E1", "1-3");
  Plug("ttyACM0", a);
  Plug("ttyACM1", e);
  Plug("ttyUSB3", b);
  Plug("ttyS0", uart);
  ProgramResult r = Station({"--record", record, "--expect-sha256", kImageSha},
                            {
                                {Records(3),
                                 [&] {
                                   for (const char* name : {"ttyACM0", "ttyACM1", "ttyUSB3"})
                                     Pull(name);
                                   Usb("ttyACM1", "D7", "1-3");
                                 }},
                                // Inside the settle: a re-enumeration, and another device.
                                {After(300),
                                 [&] {
                                   Plug("ttyACM0", a);
                                   Plug("ttyACM1", d);
                                 }},
                                // Gone 2 s: a new plug.
                                {After(1700), [&] { Plug("ttyUSB3", b); }},
                                {Records(5)},
                            });
  EXPECT_EQ(r.status, 130) << r.out << r.err;
  EXPECT_EQ(RunRequests(a), 1);
  EXPECT_EQ(RunRequests(b), 2);
  EXPECT_EQ(RunRequests(d), 1);
  EXPECT_EQ(RunRequests(e), 1);
  EXPECT_TRUE(uart.Frames().empty());
  for (SimDevice* s : {&a, &b, &d, &e})
    EXPECT_EQ(Slice(s->Memory(0), kRegion0, 3 * 128 + 7), GetFile(image));
  EXPECT_NE(r.out.find("tally: 5 updated, 0 failed, 0 stopped, 0 running"), std::string::npos)
      << r.out;

  const std::vector<json> lines = Records();
  ASSERT_EQ(lines.size(), 5u) << Slurp(record);
  // The first three in the order they ended; then ttyACM1 (D) and ttyUSB3 (B again).
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  for (size_t i = 0; i < lines.size(); ++i) {
    const json& l = lines[i];
    SCOPED_TRACE(l.dump());
    EXPECT_TRUE(std::regex_match(l.at("time").get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
    EXPECT_EQ(l.at("host"), host);
    EXPECT_EQ(l.at("tool"), "qxflash");
    EXPECT_EQ(l.at("version"), "1.006");
    EXPECT_FALSE(l.at("revision").get<std::string>().empty());
    EXPECT_EQ(l.at("command"), "watch");
    EXPECT_EQ(l.at("image").at("path"), image);
    EXPECT_EQ(l.at("image").at("size"), 3 * 128 + 7);
    EXPECT_EQ(l.at("image").at("sha256"), kImageSha);
    EXPECT_EQ(l.at("result"), "ok");
    EXPECT_TRUE(l.at("reason").is_null());
    EXPECT_EQ(l.at("exit"), 0);
    EXPECT_GT(l.at("seconds").get<double>(), 0);
    EXPECT_EQ(l.at("retried_blocks"), 0);
  }
  std::map<std::string, std::vector<json>> byPort;
  for (const json& l : lines) byPort[l.at("port")].push_back(l.at("usb"));
  ASSERT_EQ(byPort.size(), 3u);
  EXPECT_EQ(
      byPort["ttyACM0"],
      std::vector<json>({json(
          {{"vendor", "1d50"}, {"product", "6018"}, {"serial", "A1"}, {"location", "1-2"}})}));
  ASSERT_EQ(byPort["ttyACM1"].size(), 2u);
  EXPECT_EQ(byPort["ttyACM1"][0].at("serial"), "E1");
  EXPECT_EQ(byPort["ttyACM1"][1].at("serial"), "D7");
  EXPECT_EQ(byPort["ttyUSB3"], std::vector<json>(2, nullptr));
}

// A port that never answers is reported once and left alone while it stays plugged (the other
// device's update takes seconds, the station looks every 50 ms); plugged in again, it is tried
// again. --match limits the station to its names; a second name of a device (an alias) brings
// no second session.
TEST_F(Watch, SilentPortIsReportedOnceUntilPluggedAgain) {
  if (LongRunsSkipped())
    GTEST_SKIP() << "station logic without threads of its own: the main suite runs it";
  SimOptions quiet;
  quiet.silent = true;
  SimDevice silent(quiet), good, outside;
  for (SimDevice* s : {&silent, &good, &outside}) s->Start();
  Plug("ttyACM0", silent);
  Plug("ttyACM1", good);
  Plug("ttyACM5", good);
  Plug("ttyUSB0", outside);
  ProgramResult r = Station({"--match", "ttyACM*", "--record", record},
                            {
                                {Records(2), [&] { Pull("ttyACM0"); }},
                                {After(1500), [&] { Plug("ttyACM0", silent); }},
                                {Records(3)},
                            });
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_EQ(Count(r.out, "ttyACM0  FAILED"), 2) << r.out;
  EXPECT_TRUE(outside.Frames().empty());
  EXPECT_EQ(RunRequests(good), 1);
  const std::vector<json> lines = Records();
  ASSERT_EQ(lines.size(), 3u);
  int failures = 0;
  for (const json& l : lines)
    if (l.at("port") == "ttyACM0") {
      ++failures;
      EXPECT_EQ(l.at("result"), "failed");
      EXPECT_EQ(l.at("reason").at("kind"), "NoBootloader");
      EXPECT_NE(l.at("reason").at("text").get<std::string>().find("no bootloader"),
                std::string::npos);
      EXPECT_EQ(l.at("exit"), 4);
    }
  EXPECT_EQ(failures, 2);
  EXPECT_NE(r.out.find("tally: 1 updated, 2 failed, 0 stopped, 0 running"), std::string::npos)
      << r.out;
}

// A network port given with --port is present while its device answers the status request: it
// is updated once, and the looks that follow (its device answers again, on its new firmware)
// update it no more.
TEST_F(Watch, NetworkPortIsUpdatedOnceWhileItAnswers) {
  SimDevice sim;
  sim.Start();
  qxtest::RfcScript script;
  script.device = sim.SlavePath();
  qxtest::RfcServer server(script);
  int clientsAfter = 0;
  ProgramResult r = Station({"--port", server.Url(), "--record", record},
                            {
                                {Records(1), [&] { clientsAfter = server.Clients(); }},
                                // Two more looks answered.
                                {[&] { return server.Clients() >= clientsAfter + 2; }},
                            });
  EXPECT_EQ(r.status, 130) << r.out << r.err;
  EXPECT_EQ(RunRequests(sim), 1);
  const std::vector<json> lines = Records();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].at("port"), server.Url());
  EXPECT_EQ(lines[0].at("result"), "ok");
  EXPECT_TRUE(lines[0].at("usb").is_null());
}

// Ctrl-C, the terminal closed (SIGHUP) or SIGTERM while two updates run, in their read-backs:
// both are stopped and recorded as stopped with the stop named, counted as stopped (not failed),
// no read-back file is left, every port is free again.
TEST_F(Watch, InterruptStopsRunningUpdates) {
  PutFile(image, Pattern(0x8000, 6));
  struct TCase {
    int sig;
    const char* line;    // the station's end line of a device
    const char* record;  // the record's reason text
  };
  const TCase cases[] = {
      {SIGINT, "stopped by Ctrl-C", "stopped by the user"},
      {SIGHUP, "stopped (terminal closed)", "stopped (terminal closed)"},
      {SIGTERM, "stopped (terminated)", "stopped (terminated)"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.line);
    fs::remove(record);
    // A read-back reply is taken the moment it is whole: paced, both read-backs are under way
    // at once for long enough to be seen.
    SimOptions paced;
    paced.replyLatencyMs = 10;
    SimDevice a(paced), b(paced);
    a.Start();
    b.Start();
    Plug("ttyACM0", a);
    Plug("ttyACM1", b);
    auto readBacks = [&] {
      int n = 0;
      for (const auto& e : fs::directory_iterator(dir.path())) n += e.path().extension() == ".b79";
      return n;
    };
    ProgramResult r = Station({"--record", record}, {{[&] { return readBacks() == 2; }}}, c.sig);
    EXPECT_EQ(r.status, 130) << r.out << r.err;
    EXPECT_EQ(Count(r.out, "  stopped  "), 2) << r.out;
    EXPECT_EQ(Count(r.out, c.line), 2) << r.out;
    EXPECT_NE(r.out.find("tally: 0 updated, 0 failed, 2 stopped, 0 running"), std::string::npos)
        << r.out;
    // No tally on the way counted a stopped device as failed.
    EXPECT_FALSE(std::regex_search(r.out, std::regex("tally: [0-9]+ updated, [1-9]"))) << r.out;
    EXPECT_EQ(readBacks(), 0);
    const std::vector<json> lines = Records();
    ASSERT_EQ(lines.size(), 2u);
    for (const json& l : lines) {
      EXPECT_EQ(l.at("result"), "stopped");
      EXPECT_EQ(l.at("reason").at("kind"), "Cancelled");
      EXPECT_EQ(l.at("reason").at("text"), c.record);
      EXPECT_EQ(l.at("exit"), 130);
    }
    for (SimDevice* s : {&a, &b}) {
      TComm port;
      port.DeviceName = s->SlavePath();
      EXPECT_NO_THROW(port.Open());
    }
    Pull("ttyACM0");
    Pull("ttyACM1");
  }
}

// Refused before any device is touched: an image whose hash is not the one expected, and
// record files that cannot take lines; update, verify and watch alike.
TEST_F(Watch, RefusedBeforeAnyDeviceIsTouched) {
  SimDevice sim;
  sim.Start();
  Plug("ttyACM0", sim);
  fs::create_directories(dir / "folder");
  // Files that are not records, each with what would once have been cut away or appended to.
  const std::string line = R"({"time":"2026-01-02T03:04:05.006Z","tool":"qxflash"})";
  std::vector<uint8_t> huge(line.begin(), line.end());  // a record's first line, then 1 MiB+
  huge.push_back('\n');
  huge.resize(huge.size() + (1 << 20) + 100, 'x');
  const std::map<std::string, std::vector<uint8_t>> foreign = {
      {dir / "binary", {0x00, 0x01, 0x02}},
      {dir / "table.csv", {'a', ',', 'b', '\n', '1', ',', '2'}},  // no last newline
      {dir / "other.sim", Pattern(3000, 9)},                      // another firmware image
      {dir / "huge.jsonl", huge},
      {dir / "log.json",
       {'{', '"', 't', 'i', 'm', 'e', '"', ':', '"', 'n', 'o', 'o', 'n', '"', '}'}},
      {dir / "cut-csv.jsonl", [&] {
         std::vector<uint8_t> v(line.begin(), line.end());
         v.insert(v.end(), {'\n', 'a', ',', 'b'});  // a record line, then a cut line of a table
         return v;
       }()}};
  for (const auto& [path, bytes] : foreign) PutFile(path, bytes);
  struct TCase {
    std::vector<std::string> extra;
    std::string says;
  };
  std::vector<TCase> cases = {
      {{"--expect-sha256", kOtherSha}, std::string("SHA-256 ") + kImageSha},
      {{"--record", dir / "folder"}, "folder"},
      {{"--record", dir / "missing/r.jsonl"}, "record file"},
      {{"--record", image}, "is the firmware file"},
  };
  for (const auto& [path, bytes] : foreign)
    cases.push_back({{"--record", path}, path + " is not a record file of qxflash: "});
  cases.push_back({{"--record", dir / "huge.jsonl"}, "its last 1 MiB hold no line end"});
  for (const char* command : {"update", "verify", "watch"})
    for (const TCase& c : cases) {
      std::vector<std::string> args{command, image};
      if (std::string(command) == "watch")
        args.insert(args.end(), {"--dev-root", dev, "--sys-root", sys});
      else
        args.insert(args.end(), {"--port", sim.SlavePath()});
      args.insert(args.end(), c.extra.begin(), c.extra.end());
      const ProgramResult r = RunProgram(QXFLASH_PATH, args);
      SCOPED_TRACE(std::string(command) + " " + c.extra.back());
      EXPECT_EQ(r.status, 2) << r.err;
      EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      if (c.extra.front() == "--expect-sha256") {
        EXPECT_NE(r.err.find(kOtherSha), std::string::npos) << r.err;
      }
    }
  EXPECT_TRUE(sim.Frames().empty());
  EXPECT_EQ(GetFile(image), Pattern(3 * 128 + 7, 5));
  for (const auto& [path, bytes] : foreign) EXPECT_EQ(GetFile(path), bytes) << path;
}

// update and verify append a line each; a last line cut short (a crash mid-write) is cut back
// first, the lines before it are kept as they were. The blocks the device refused are counted.
TEST_F(Watch, UpdateAndVerifyAppendToTheRecord) {
  if (LongRunsSkipped()) GTEST_SKIP() << "two whole runs for the record: the main suite runs it";
  SimOptions refusing;
  refusing.nakEvery = 2;  // every second acknowledgement negative: a write block sent again
  SimDevice sim(refusing);
  sim.Start();
  const std::string kept = R"({"time":"2026-01-02T03:04:05.006Z","tool":"qxflash","exit":0})";
  {
    std::ofstream(record) << kept << "\n"
                          << R"({"time":"2026-01-0)";
  }
  const ProgramResult u =
      RunProgram(QXFLASH_PATH, {"update", image, "--port", sim.SlavePath(), "--record", record,
                                "--expect-sha256", kImageSha});
  ASSERT_EQ(u.status, 0) << u.err;
  const ProgramResult v =
      RunProgram(QXFLASH_PATH, {"verify", image, "--port", sim.SlavePath(), "--record", record});
  ASSERT_EQ(v.status, 0) << v.err;
  const std::vector<json> lines = Records();
  ASSERT_EQ(lines.size(), 3u) << Slurp(record);
  EXPECT_EQ(Slurp(record).rfind(kept + "\n{\"time\":\"", 0), 0u) << Slurp(record);
  // How a line cut short is told from another file's: every line begins so.
  const std::regex begins(R"(^\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z","host":")");
  std::istringstream in(Slurp(record));
  std::string l;
  std::getline(in, l);
  for (int n = 0; n < 2 && std::getline(in, l); ++n) EXPECT_TRUE(std::regex_search(l, begins)) << l;
  EXPECT_EQ(lines[1].at("command"), "update");
  EXPECT_GE(lines[1].at("retried_blocks").get<int>(), 1);
  EXPECT_EQ(lines[2].at("command"), "verify");
  EXPECT_EQ(lines[2].at("retried_blocks"), 0);
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(lines[i].at("port"), sim.SlavePath());
    EXPECT_EQ(lines[i].at("result"), "ok");
    EXPECT_EQ(lines[i].at("image").at("sha256"), kImageSha);
  }
}

// A device that leaves the bus after the boot order and comes back during its own update
// (under its name or another one of the same device) is one plug: updated once, even when it
// was away longer than the settle time (1 s here).
TEST_F(Watch, ReenumerationDuringTheUpdateIsOnePlug) {
  struct Case {
    const char* name;
    int awayMs;
    const char* returnsAs;
  };
  for (const Case& c : {Case{"0.5 s", 500, nullptr}, Case{"1 s", 1000, nullptr},
                        Case{"3 s", 3000, nullptr}, Case{"as ttyACM1", 1000, "ttyACM1"}}) {
    SCOPED_TRACE(c.name);
    fs::remove(record);
    Usb("ttyACM0", "R1", "1-6");
    if (c.returnsAs) Usb(c.returnsAs, "R1", "1-6");
    SimOptions o;
    o.linkPath = dev + "/ttyACM0";
    o.reenumerateMs = c.awayMs;
    if (c.returnsAs) o.returnLinkPath = dev + "/" + c.returnsAs;
    SimDevice sim(o);
    sim.Start();
    ProgramResult r = Station({"--record", record}, {{Records(1)}, {After(500)}});
    EXPECT_EQ(r.status, 130) << r.out << r.err;
    EXPECT_EQ(sim.Departures(), 1);
    EXPECT_EQ(RunRequests(sim), 1);
    EXPECT_EQ(Slice(sim.Memory(0), kRegion0, 3 * 128 + 7), GetFile(image));
    EXPECT_EQ(Count(r.out, "plugged in"), 1) << r.out;
    EXPECT_NE(r.out.find("tally: 1 updated, 0 failed, 0 stopped, 0 running"), std::string::npos)
        << r.out;
    const std::vector<json> lines = Records();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].at("port"), "ttyACM0");
    EXPECT_EQ(lines[0].at("result"), "ok");
    if (c.returnsAs) {
      EXPECT_NE(r.out.find(std::string("the device came back as ") + c.returnsAs),
                std::string::npos)
          << r.out;
    }
    sim.Stop();
    fs::remove_all(fs::path(sys) / "class" / "tty");
  }
}

// A broken image: verified, but the started firmware never answers. The station reports the
// device failed with the run check's reason, and records its kind and exit status.
TEST_F(Watch, ImageThatDoesNotStartIsAFailure) {
  Usb("ttyACM0", "B1", "1-7");
  SimOptions o;
  o.linkPath = dev + "/ttyACM0";
  o.runNeverAnswers = true;
  SimDevice sim(o);
  sim.Start();
  ProgramResult r = Station({"--record", record}, {{Records(1)}});
  EXPECT_EQ(r.status, 130) << r.out << r.err;
  EXPECT_EQ(RunRequests(sim), 1);
  EXPECT_EQ(Slice(sim.Memory(0), kRegion0, 3 * 128 + 7), GetFile(image));
  EXPECT_NE(r.out.find("ttyACM0  FAILED"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("does not start it"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("tally: 0 updated, 1 failed, 0 stopped, 0 running"), std::string::npos)
      << r.out;
  const std::vector<json> lines = Records();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].at("result"), "failed");
  EXPECT_EQ(lines[0].at("reason").at("kind"), "NotRunning");
  EXPECT_EQ(lines[0].at("exit"), 9);
  EXPECT_TRUE(lines[0].at("firmware_after").is_null());
}

// A device's serial holding what a terminal acts on (an OSC title, BEL, CSI as a byte, a
// right-to-left override, DEL): the station's lines show '?' for each, the record keeps the
// value with its controls escaped.
TEST_F(Watch, DeviceStringsAreShownHarmless) {
  Usb("ttyACM0", "\x1b]0;pwn\x07\x9b\xe2\x80\xae\x7f", "1-9");
  SimOptions o;
  o.linkPath = dev + "/ttyACM0";
  SimDevice sim(o);
  sim.Start();
  ProgramResult r = Station({"--record", record}, {{Records(1)}});
  EXPECT_EQ(r.status, 130) << r.out << r.err;
  for (const std::string& text : {r.out, r.err, Slurp(record)})
    for (const char* bad : {"\x1b", "\x07", "\x7f", "\x9b", "\xe2\x80\xae"})
      EXPECT_EQ(text.find(bad), std::string::npos) << text;
  const std::string shown = "serial ?]0;pwn???? at 1-9";
  EXPECT_NE(r.out.find("ttyACM0: plugged in (usb 1d50:6018 " + shown + "), updating"),
            std::string::npos)
      << r.out;
  // The plug's line and its result's.
  EXPECT_EQ(Count(r.out, shown), 2) << r.out;
  const std::vector<json> lines = Records();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].at("usb").at("serial"), "\x1b]0;pwn\x07\xef\xbf\xbd\xe2\x80\xae\x7f");
}

// Away longer than the handshake waits (7 s): the update fails before its bootloader answered,
// and is tried once more when the port comes back within the settle time. A device that comes
// back in its bootloader is then updated; one that keeps leaving is reported once, not again.
TEST_F(Watch, FailedBeforeTheBootloaderIsTriedOnceMoreOnItsReturn) {
  if (LongRunsSkipped()) GTEST_SKIP() << "waits out two absences: the main suite runs it";
  struct Case {
    const char* name;
    bool returnsInApp;
    int departures;  // by the end
    const char* result;
  };
  for (const Case& c :
       {Case{"back in its bootloader", false, 1, "ok"}, Case{"keeps leaving", true, 2, "failed"}}) {
    SCOPED_TRACE(c.name);
    fs::remove(record);
    Usb("ttyACM0", "S1", "1-7");
    SimOptions o;
    o.linkPath = dev + "/ttyACM0";
    o.reenumerateMs = 7000;
    o.returnsInApp = c.returnsInApp;
    SimDevice sim(o);
    sim.Start();
    const std::string port = dev + "/ttyACM0";
    ProgramResult r =
        Station({"--record", record, "--settle", "20"},
                {{Records(1)},
                 // Back after its last absence; then the station has looked again several times.
                 {[&] { return sim.Departures() == c.departures && fs::exists(port); }},
                 {After(500)}});
    EXPECT_EQ(r.status, 130) << r.out << r.err;
    const std::vector<std::string> f = sim.Frames();
    EXPECT_EQ(std::count(f.begin(), f.end(), "GO_TO_BOOT"), c.departures);
    EXPECT_EQ(Count(r.out, "updating once more"), 1) << r.out;
    const std::vector<json> lines = Records();
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_EQ(lines[0].at("result"), c.result);
    if (std::string(c.result) == "ok") {
      EXPECT_EQ(Slice(sim.Memory(0), kRegion0, 3 * 128 + 7), GetFile(image));
      EXPECT_NE(r.out.find("tally: 1 updated, 0 failed, 0 stopped, 0 running"), std::string::npos)
          << r.out;
    } else {
      EXPECT_EQ(lines[0].at("reason").at("kind"), "NotBackAfterBoot");
      EXPECT_EQ(lines[0].at("exit"), 3);
      EXPECT_NE(r.out.find("tally: 0 updated, 1 failed, 0 stopped, 0 running"), std::string::npos)
          << r.out;
      EXPECT_EQ(Count(r.out, "ttyACM0  FAILED"), 1) << r.out;
    }
    sim.Stop();
  }
}
}  // namespace

// --json: the station's record lines on stdout, each once and the same as the record file's,
// its result lines and tally on stderr.
TEST_F(Watch, JsonPutsTheRecordLinesOnStdout) {
  SimDevice a;
  a.Start();
  Plug("ttyACM0", a);
  const ProgramResult r = Station({"--json", "--record", record}, {{Records(1)}});
  EXPECT_EQ(r.status, 130) << r.out << r.err;
  ASSERT_EQ(RecordCount(), 1u) << r.err;
  EXPECT_EQ(r.out, Slurp(record)) << r.err;
  const std::vector<json> lines = Records();
  EXPECT_EQ(lines[0].at("command"), "watch");
  EXPECT_EQ(lines[0].at("result"), "ok");
  EXPECT_NE(r.err.find("ttyACM0  ok"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("tally: 1 updated"), std::string::npos) << r.err;
}
