// What the device said of itself (its versions on the terminal and in the record), the record's
// version 2 fields one by one, the station and tags, and qxflash report over a fixture of
// records of both versions with a cut line and a foreign one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "RunProgram.h"
#include "SimDevice.h"
#include "TestSupport.h"
#include "system/Sha256.h"

using namespace qxtest;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {
constexpr uint32_t kRegion0 = 0x8000;

std::string Sha(const std::vector<uint8_t>& bytes) {
  plat::TSha256 d{};
  EXPECT_TRUE(plat::Sha256(bytes.data(), bytes.size(), d));
  return plat::HexDigits(d);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

struct Record : ::testing::Test {
  TempDir dir;
  const std::string record = dir / "record.jsonl";
  std::vector<json> Records() const {
    std::vector<json> lines;
    for (const std::string& l : Lines(Slurp(record))) lines.push_back(json::parse(l));
    return lines;
  }
};

// The status line and the boot probe's line as the device sent them, on the terminal and in the
// record; "none" where it did not say: a device found in its bootloader has no application line.
TEST_F(Record, VersionsAreShownAndRecorded) {
  const std::string image = dir / "fw.sim";
  PutFile(image, Pattern(700, 3));
  SimOptions running;
  running.appVersion = "3.07";
  running.bootVersion = "1.04";
  SimOptions inBoot = running;
  inBoot.startInBoot = true;
  SimOptions silent;
  silent.silent = true;
  SimOptions unruly;  // a line beyond 64 characters, a control byte inside
  unruly.appVersion = "9.99 \x01" + std::string(60, 'x');
  struct TCase {
    const char* name;
    SimOptions sim;
    int status;
    std::string shown;
    json before, boot;
  };
  const TCase cases[] = {
      {"running its firmware", running, 0,
       "application: CAN-ANALYZER VER 3.07; bootloader: BOOT VER 1.04", "CAN-ANALYZER VER 3.07",
       "BOOT VER 1.04"},
      {"in its bootloader", inBoot, 0,
       "application: none (found in its bootloader); bootloader: BOOT VER 1.04", nullptr,
       "BOOT VER 1.04"},
      {"silent", silent, 4, "application: none (no answer); bootloader: none (no answer)", nullptr,
       nullptr},
      {"a long line", unruly, 0,
       "application: CAN-ANALYZER VER 9.99 " + std::string(42, 'x') + "; bootloader: BOOT VER 1.07",
       "CAN-ANALYZER VER 9.99 " + std::string(42, 'x'), "BOOT VER 1.07"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(record);
    SimDevice sim(c.sim);
    sim.Start();
    sim.SetMemory(0, kRegion0, GetFile(image));
    const ProgramResult r =
        RunProgram(QXFLASH_PATH, {"verify", image, "--port", sim.PortPath(), "--record", record});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    const std::vector<std::string> out = Lines(r.out);
    EXPECT_EQ(std::count(out.begin(), out.end(), c.shown), 1) << r.out;
    const std::vector<json> lines = Records();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].at("firmware_before"), c.before);
    EXPECT_EQ(lines[0].at("bootloader"), c.boot);
    // verify leaves a running device running: the run check hears the same line again.
    EXPECT_EQ(lines[0].at("firmware_after"), c.before);
  }
}

// A device whose version is in its image: the update's record has the version it had, the
// verify after it the one of the image written.
TEST_F(Record, VersionFollowsTheImageWritten) {
  std::vector<uint8_t> bytes = Pattern(500, 4);
  const std::string version = "3.10";
  std::copy(version.begin(), version.end(), bytes.begin() + 16);
  bytes[16 + version.size()] = 0;
  const std::string image = dir / "fw.sim";
  PutFile(image, bytes);
  SimOptions o;
  o.versionInImageAt = 16;
  SimDevice sim(o);
  sim.Start();
  for (const char* command : {"update", "verify"}) {
    const ProgramResult r =
        RunProgram(QXFLASH_PATH, {command, image, "--port", sim.PortPath(), "--record", record});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  const std::vector<json> lines = Records();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].at("firmware_before"), "CAN-ANALYZER VER 2.10");  // erased: its default
  EXPECT_EQ(lines[1].at("firmware_before"), "CAN-ANALYZER VER 3.10");
}

// Every field of a version 2 line, in its order, for an update (image given by a relative name)
// and a verify that finds another image in the device.
TEST_F(Record, VersionTwoFieldsOneByOne) {
  const std::vector<uint8_t> bytes = Pattern(3 * 128 + 7, 5);
  PutFile(dir / "fw.sim", bytes);
  SimOptions o;
  o.appVersion = "3.07";
  SimDevice sim(o);
  sim.Start();
  // From the image's folder, by its bare name: the record holds its absolute path.
  const ProgramResult u = RunProgram(
      "/bin/sh",
      {"-c", "cd '" + dir.path().string() + "' && exec '" QXFLASH_PATH "' update fw.sim --port '" +
                 sim.PortPath() + "' --record " + record +
                 " --station L3-east --tag lot=L2417 --tag operator=ann --tag order=4711"});
  ASSERT_EQ(u.status, 0) << u.out << u.err;
  std::vector<uint8_t> other = bytes;
  other[200] ^= 0x5A;
  sim.SetMemory(0, kRegion0, other);
  const ProgramResult v =
      RunProgram(QXFLASH_PATH, {"verify", dir / "fw.sim", "--port", sim.PortPath(), "--record",
                                record, "--tag", "lot=L2418"});
  ASSERT_EQ(v.status, 6) << v.err;

  const std::vector<std::string> raw = Lines(Slurp(record));
  ASSERT_EQ(raw.size(), 2u);
  const std::vector<std::string> order = {"time",
                                          "host",
                                          "tool",
                                          "schema",
                                          "version",
                                          "revision",
                                          "command",
                                          "station",
                                          "tags",
                                          "port",
                                          "usb",
                                          "image",
                                          "firmware_before",
                                          "bootloader",
                                          "firmware_after",
                                          "left_running",
                                          "result",
                                          "reason",
                                          "exit",
                                          "seconds",
                                          "phases",
                                          "bytes",
                                          "read_back_sha256",
                                          "retried_blocks",
                                          "warnings"};
  for (const std::string& l : raw) {
    std::vector<std::string> keys;
    const nlohmann::ordered_json j = nlohmann::ordered_json::parse(l);
    for (const auto& [key, value] : j.items()) keys.push_back(key);
    EXPECT_EQ(keys, order);
  }
  const std::vector<json> lines = Records();
  const json& up = lines[0];
  EXPECT_EQ(up.at("schema"), 2);
  EXPECT_EQ(up.at("command"), "update");
  EXPECT_EQ(up.at("station"), "L3-east");
  EXPECT_EQ(up.at("tags").dump(), R"({"lot":"L2417","operator":"ann","order":"4711"})");
  EXPECT_EQ(up.at("image").at("path"), (dir / "fw.sim"));
  EXPECT_EQ(up.at("image").at("sha256"), Sha(bytes));
  EXPECT_EQ(up.at("firmware_before"), "CAN-ANALYZER VER 3.07");
  EXPECT_EQ(up.at("bootloader"), "BOOT VER 1.07");
  EXPECT_EQ(up.at("firmware_after"), "CAN-ANALYZER VER 3.07");
  EXPECT_EQ(up.at("left_running"), true);
  EXPECT_EQ(up.at("result"), "ok");
  EXPECT_EQ(up.at("bytes"), json({{"written", bytes.size()}, {"read", bytes.size()}}));
  EXPECT_EQ(up.at("read_back_sha256"), Sha(bytes));
  EXPECT_EQ(up.at("warnings"), json::array());
  for (const char* p : {"handshake", "protection", "write", "read_back", "compare", "run_request",
                        "close", "run_check"}) {
    SCOPED_TRACE(p);
    ASSERT_TRUE(up.at("phases").at(p).is_number());
    EXPECT_GE(up.at("phases").at(p).get<double>(), 0);
  }
  EXPECT_GT(up.at("phases").at("handshake").get<double>(), 0);
  EXPECT_GT(up.at("phases").at("write").get<double>(), 0);
  // The pause after the run request and the close are phases too: a line's phases add up to
  // its seconds (the update, and the verify that failed, with its close).
  for (const json& line : lines) {
    double phases = 0;
    for (const auto& [name, seconds] : line.at("phases").items())
      if (!seconds.is_null()) phases += seconds.get<double>();
    EXPECT_NEAR(phases, line.at("seconds").get<double>(), 0.1) << line.at("phases").dump();
  }

  const json& ver = lines[1];
  EXPECT_TRUE(ver.at("station").is_null());
  EXPECT_EQ(ver.at("tags"), json({{"lot", "L2418"}}));
  EXPECT_EQ(ver.at("result"), "failed");
  EXPECT_EQ(ver.at("reason").at("kind"), "CompareFailed");
  EXPECT_EQ(ver.at("bytes"), json({{"written", 0}, {"read", bytes.size()}}));
  EXPECT_TRUE(ver.at("phases").at("write").is_null());
  // Of what the device holds over the image's length, not of the image.
  EXPECT_EQ(ver.at("read_back_sha256"), Sha(other));
}

// Station names and tags the record could not hold as given are refused before the device is
// touched, one line, exit 1.
TEST_F(Record, BadTagsAndStationsAreRefused) {
  const std::string image = dir / "fw.sim";
  PutFile(image, Pattern(300, 6));
  SimDevice sim;
  sim.Start();
  struct TCase {
    std::vector<std::string> args;
    const char* says;
  };
  const std::vector<TCase> cases = {
      {{"--tag", "lot"}, "--tag takes KEY=VALUE"},
      {{"--tag", "=L1"}, "--tag takes KEY=VALUE"},
      {{"--tag", "lot no=1"}, "--tag takes KEY=VALUE"},
      {{"--tag", "lot.x=1"}, "--tag takes KEY=VALUE"},
      {{"--tag", "lot=1", "--tag", "lot=2"}, "--tag lot is given twice"},
      {{"--station", ""}, "--station needs NAME"},
      {{"--tag"}, "needs"},
  };
  for (const char* command : {"update", "verify"})
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::string(command) + " " + c.args.front() + " " + c.args.back());
      std::vector<std::string> args{command, image, "--port", sim.PortPath(), "--record", record};
      args.insert(args.end(), c.args.begin(), c.args.end());
      const ProgramResult r = RunProgram(QXFLASH_PATH, args);
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
  const ProgramResult bare =
      RunProgram(QXFLASH_PATH, {"update", image, "--port", sim.PortPath(), "--tag", "lot=1"});
  EXPECT_EQ(bare.status, 1);
  EXPECT_NE(bare.err.find("give --record FILE too"), std::string::npos) << bare.err;
  EXPECT_TRUE(sim.Frames().empty());
  EXPECT_FALSE(fs::exists(record));
}

// A record name that is a link another user put there, or one that leads to something other than
// a regular file: refused before the device is touched, what it leads to left as it was. The
// user's own link to the record is followed.
TEST_F(Record, ALinkOfAnotherUserOrToANonRegularFileIsRefused) {
  const std::string image = dir / "fw.sim";
  PutFile(image, Pattern(300, 7));
  SimDevice sim;
  sim.Start();
  const std::string theirs = dir / "theirs.jsonl";
  PutFile(theirs, {'x', '\n'});
  std::vector<std::string> refused;
  fs::create_symlink("/dev/null", dir / "null.jsonl");
  refused.push_back(dir / "null.jsonl");
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    fs::create_symlink(theirs, dir / "planted.jsonl");
    ASSERT_EQ(::lchown((dir / "planted.jsonl").c_str(), 65534, 65534), 0);
    refused.push_back(dir / "planted.jsonl");
  }
  for (const std::string& name : refused) {
    SCOPED_TRACE(name);
    const ProgramResult r =
        RunProgram(QXFLASH_PATH, {"verify", image, "--port", sim.PortPath(), "--record", name});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  EXPECT_TRUE(sim.Frames().empty());
  EXPECT_EQ(Slurp(theirs), "x\n");

  fs::create_symlink(record, dir / "mine.jsonl");
  const ProgramResult r = RunProgram(
      QXFLASH_PATH, {"update", image, "--port", sim.PortPath(), "--record", dir / "mine.jsonl"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Records().size(), 1u);
  EXPECT_TRUE(fs::is_symlink(dir / "mine.jsonl"));
}

// The longest line qxflash writes is taken as a record's on the next open (a first line of a
// 100 KB tag, escaped six times over with controls); station and tags beyond the bound are a
// usage error, nothing created.
TEST_F(Record, ItsOwnLongestLinesAreTakenBack) {
  const std::string image = dir / "fw.sim";
  PutFile(image, Pattern(300, 8));
  const std::string port = dir / "ttyGone";  // each run fails at the port, its line written
  const std::string wide(100000, 'w'), controls((128 << 10) - 20, '\x01');
  for (const std::string& tag : {wide, wide, controls, wide}) {
    const ProgramResult r = RunProgram(
        QXFLASH_PATH, {"verify", image, "--port", port, "--record", record, "--tag", "big=" + tag});
    EXPECT_EQ(r.err.find("not a record file"), std::string::npos) << r.err.substr(0, 300);
    EXPECT_NE(r.status, 2);
  }
  const std::vector<json> lines = Records();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]["tags"]["big"], wide);
  EXPECT_EQ(lines[2]["tags"]["big"], controls);

  const std::string half(70000, 'h');
  const ProgramResult over =
      RunProgram(QXFLASH_PATH, {"verify", image, "--port", port, "--record", dir / "new.jsonl",
                                "--tag", "a=" + half, "--tag", "b=" + half});
  EXPECT_EQ(over.status, 1);
  EXPECT_EQ(over.err.rfind("qxflash: --station and --tag hold at most 128 KiB together", 0), 0u)
      << over.err;
  EXPECT_FALSE(fs::exists(dir / "new.jsonl"));
}

// With --retries every attempt's time lands in a phase: a line's phases add up to its seconds
// whether the handshake is tried again, the sequence is, or nothing fails.
TEST_F(Record, PhasesAddUpOverRetriedAttempts) {
  const std::string image = dir / "fw.sim";
  PutFile(image, Pattern(20 * 128, 9));
  struct TCase {
    const char* name;
    SimOptions sim;
  };
  std::vector<TCase> cases(4);
  cases[0].name = "no bootloader answers";  // the handshake tried again
  cases[0].sim.silent = true;
  cases[1].name = "the read-back differs";  // the sequence tried again
  cases[1].sim.forgetWriteEvery = 3;
  cases[2].name = "a protected device";  // not tried again
  cases[2].sim.protectWord = 0x12345678;
  cases[3].name = "nothing fails";
  for (TCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(record);
    SimDevice sim(c.sim);
    sim.Start();
    const ProgramResult r = RunProgram(QXFLASH_PATH, {"update", image, "--port", sim.PortPath(),
                                                      "--retries", "2", "--record", record});
    const std::vector<json> lines = Records();
    ASSERT_EQ(lines.size(), 1u) << r.err;
    double phases = 0;
    for (const auto& [name, seconds] : lines[0].at("phases").items())
      if (!seconds.is_null()) phases += seconds.get<double>();
    EXPECT_NEAR(phases, lines[0].at("seconds").get<double>(), 0.1)
        << lines[0].at("phases").dump() << " " << r.out;
  }
}

// The fixture: image A (five runs: two version 1 lines, two version 2, one more version 1 line
// in the second file, the earliest of all), image B (two runs), a line cut short and a line of
// another program. Every figure below is worked out by hand from these lines.
struct Report : Record {
  const std::string a = std::string(64, 'a');
  const std::string b = std::string(64, 'b');
  std::string r1, r2;

  static std::string V1(const std::string& time, const json& usb, const std::string& port,
                        const std::string& sha, const std::string& path, const char* result,
                        const json& reason, double seconds) {
    nlohmann::ordered_json j;
    j["time"] = time;
    j["host"] = "bench";
    j["tool"] = "qxflash";
    j["version"] = "1.004";
    j["command"] = "update";
    j["port"] = port;
    j["usb"] = usb;
    j["image"] = {{"path", path}, {"size", 4096}, {"sha256", sha}};
    j["result"] = result;
    j["reason"] = reason;
    j["seconds"] = seconds;
    return j.dump();
  }
  static std::string V2(const std::string& time, const std::string& serial, const std::string& sha,
                        const std::string& path, const char* result, const json& reason,
                        double seconds, const json& phases) {
    nlohmann::ordered_json j =
        nlohmann::ordered_json::parse(V1(time, {{"vendor", "1d50"}, {"serial", serial}}, "ttyACM0",
                                         sha, path, result, reason, seconds));
    j["schema"] = 2;
    j["phases"] = phases;
    return j.dump();
  }
  static json Phases(json hs, json prot, json write, json read, json compare) {
    return {{"handshake", hs},   {"protection", prot}, {"write", write},
            {"read_back", read}, {"compare", compare}, {"run_check", nullptr}};
  }
  static json Why(const char* kind) { return {{"kind", kind}, {"text", "..."}}; }

  void SetUp() override {
    const auto serial = [](const char* s) { return json{{"vendor", "1d50"}, {"serial", s}}; };
    r1 = dir / "r1.jsonl";
    r2 = dir / "r2.jsonl";
    std::ofstream(r1) << V1("2026-12-17T01:00:00.000Z", serial("S1"), "ttyACM0", a,
                            "/line/fw-a.sim", "failed", Why("CompareFailed"), 20)
                      << "\n"
                      << V2("2026-12-17T01:01:00.000Z", "S1", a, "/line/fw-a.sim", "ok", nullptr,
                            22, Phases(2, 0.2, 10, 8, 0.1))
                      << "\n"
                      << V2("2026-12-17T01:02:00.000Z", "S2", a, "/line/fw-a.sim", "ok", nullptr,
                            21, Phases(3, 0.2, 9, 7, 0.2))
                      << "\n"
                      << V1("2026-12-17T01:03:00.000Z", nullptr, "ttyACM5", a, "/line/fw-a.sim",
                            "stopped", Why("Cancelled"), 5)
                      << "\n"
                      << R"({"time":"2026-12-17T01:04:00.000Z","host":"bench","tool":"qx)";
    std::ofstream(r2) << "a,b,c\n"
                      << V2("2026-12-17T02:00:00.000Z", "S3", b, "/line/fw-b.sim", "failed",
                            Why("NoBootloader"), 4, Phases(4, nullptr, nullptr, nullptr, nullptr))
                      << "\n"
                      << V2("2026-12-17T02:01:00.000Z", "S1", b, "/line/fw-b.sim", "ok", nullptr,
                            30, Phases(2, 0.1, 15, 12, 0.3))
                      << "\n"
                      << V1("2026-12-17T00:59:00.000Z", nullptr, "ttyACM6", a, "/line/fw-a.sim",
                            "ok", nullptr, 19)
                      << "\n";
  }
};

TEST_F(Report, FiguresPerImageAndOverall) {
  const ProgramResult csv = RunProgram(QXFLASH_PATH, {"report", r1, r2, "--csv"});
  ASSERT_EQ(csv.status, 0) << csv.err;
  const std::vector<std::string> rows = Lines(csv.out);
  ASSERT_EQ(rows.size(), 4u) << csv.out;
  EXPECT_EQ(rows[0],
            "scope,image,sha256,runs,devices,lines_without_serial,ok,failed,stopped,"
            "first_pass_ok,first_pass_yield_percent,failed_by_kind,total_median,total_p95,"
            "handshake_median,handshake_p95,protection_median,protection_p95,write_median,"
            "write_p95,read_back_median,read_back_p95,compare_median,compare_p95,"
            "run_request_median,run_request_p95,run_check_median,run_check_p95,close_median,"
            "close_p95,failed_median,failed_p95");
  // A: devices S1, S2 and two lines without a serial; first runs: S1 failed, S2 ok, ttyACM5
  // stopped, ttyACM6 ok. Seconds of the ok runs 19 21 22: median 21, 95th (rank 3 of 3) 22;
  // the failed run's 20 apart, the stopped run's 5 in none.
  EXPECT_EQ(rows[1], "image,fw-a.sim," + a +
                         ",5,4,2,3,1,1,2,50.0,CompareFailed=1,21.000,22.000,2.500,3.000,0.200,"
                         "0.200,9.500,10.000,7.500,8.000,0.150,0.200,,,,,,,20.000,20.000");
  // B: S3 failed, S1 ok (its first run of this image); the failed run's handshake in no phase.
  EXPECT_EQ(rows[2], "image,fw-b.sim," + b +
                         ",2,2,0,1,1,0,1,50.0,NoBootloader=1,30.000,30.000,2.000,2.000,0.100,"
                         "0.100,15.000,15.000,12.000,12.000,0.300,0.300,,,,,,,4.000,4.000");
  // Overall: S1's first run is its failed one of A; ok runs 19 21 22 30, failed 4 20.
  EXPECT_EQ(rows[3],
            "overall,,,7,5,2,4,2,1,2,40.0,CompareFailed=1;NoBootloader=1,21.500,30.000,2.000,"
            "3.000,0.200,0.200,10.000,15.000,8.000,12.000,0.200,0.300,,,,,,,12.000,20.000");
  // The table alone on stdout; the skipped lines named on stderr.
  EXPECT_NE(csv.err.find("2 record lines skipped: " + r1 + ":5 cut short, " + r2 +
                         ":1 not a record line"),
            std::string::npos)
      << csv.err;

  const ProgramResult text = RunProgram(QXFLASH_PATH, {"report", r1, r2});
  ASSERT_EQ(text.status, 0) << text.err;
  const std::vector<std::string> out = Lines(text.out);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0], "records: 2 files, 9 lines, 7 taken, 2 skipped (" + r1 + ":5 cut short, " + r2 +
                        ":1 not a record line)");
  for (const std::string& want : {
           "image " + a + "  fw-a.sim",
           std::string("  runs 5, devices 4 (2 lines without a USB serial, each counted as a "
                       "device)"),
           std::string("  ok 3, failed 1 (CompareFailed 1), stopped 1"),
           std::string("  first-pass yield 50.0 % (2 of 4 devices ok at their first run)"),
           std::string("  total          21.000    22.000      3"),
           std::string("  failed runs    20.000    20.000      1"),
           std::string("  run_check           -         -      0"),
           "  slowest: S1 22.0 s (2026-12-17T01:01:00.000Z, " + r1 + ":2); S2 21.0 s " +
               "(2026-12-17T01:02:00.000Z, " + r1 + ":3); ttyACM6 (no serial) 19.0 s " +
               "(2026-12-17T00:59:00.000Z, " + r2 + ":4)",
           std::string("overall (2 images)"),
           std::string("  first-pass yield 40.0 % (2 of 5 devices ok at their first run)"),
       })
    EXPECT_NE(std::find(out.begin(), out.end(), want), out.end()) << want << "\n" << text.out;
}

TEST_F(Report, SinceAndUntilAndFilesThatCannotBeRead) {
  // 01:00 up to, not including, 02:00: the first file's four whole lines.
  const ProgramResult r = RunProgram(QXFLASH_PATH, {"report", r1, r2, "--since", "2026-12-17T01:00",
                                                    "--until", "2026-12-17T02:00:00Z", "--csv"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> rows = Lines(r.out);
  ASSERT_EQ(rows.size(), 3u) << r.out;
  EXPECT_EQ(rows[2].substr(0, rows[2].find(",CompareFailed")), "overall,,,4,3,1,2,1,1,1,33.3");

  const ProgramResult text = RunProgram(QXFLASH_PATH, {"report", r1, "--since", "2026-12-18"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(Lines(text.out).at(0),
            "records: 1 file, 5 lines, 0 taken, 4 outside --since/--until, 1 skipped (" + r1 +
                ":5 cut short)");

  struct TCase {
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  const std::vector<TCase> cases = {
      {{"report"}, 1, "report needs one or more record FILEs"},
      {{"report", r1, "--since", "17.12.2026"}, 1, "--since takes a UTC time in ISO 8601"},
      {{"report", r1, "--until", "2026-13-01"}, 1, "--until takes a UTC time"},
      {{"report", r1, "--since", "2026-12-17T01:00+02:00"}, 1, "--since takes"},
      {{"report", r1, (dir / "missing.jsonl")}, 2, "missing.jsonl"},
      {{"report", dir.path().string()}, 2, "the record file"},
      {{"report", r1, "--by", "week"}, 1, "--by takes station, tag, tag:KEY"},
      {{"report", r1, "--by", "tag:lot=x"}, 1, "--by takes"},
      {{"report", r1, "--csv", "--json"}, 1, "--csv and --json"},
      // The page's name: no folder or device there, never a record file the report reads.
      {{"report", r1, "--html", dir.path().string()}, 2, "the page"},
      {{"report", r1, "--html", "/dev/null"}, 2, "the page /dev/null"},
      {{"report", r1, "--html", dir / "none/page.html"}, 2, "is no folder"},
      {{"report", r1, r2, "--html", r2}, 2, "is a record file this report reads"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.args.back());
    const ProgramResult e = RunProgram(QXFLASH_PATH, c.args);
    EXPECT_EQ(e.status, c.status) << e.out << e.err;
    EXPECT_NE(e.err.find(c.says), std::string::npos) << e.err;
    EXPECT_EQ(std::count(e.err.begin(), e.err.end(), '\n'), 1) << e.err;
    EXPECT_TRUE(e.out.empty()) << e.out;
  }
}

// Lines of two days, two stations and a line without one, with tags; S1 fails first, S3 fails
// first on the second day.
struct Grouped : Report {
  std::string r4;
  static std::string Line(const char* time, const char* serial, const json& station,
                          const json& tags, const char* result, double seconds) {
    nlohmann::ordered_json j = nlohmann::ordered_json::parse(
        V2(time, serial, "a1", "/line/fw-a.sim", result,
           std::string(result) == "failed" ? Why(seconds < 10 ? "NoBootloader" : "CompareFailed")
                                           : json(),
           seconds, Phases(1, 0.2, seconds / 2, seconds / 4, 0.1)));
    j["station"] = station;
    j["tags"] = tags;
    return j.dump() + "\n";
  }
  void SetUp() override {
    Report::SetUp();
    r4 = dir / "r4.jsonl";
    const json ann = {{"op", "ann"}, {"lot", "A"}};
    std::ofstream(r4) << Line("2026-12-17T08:00:00.000Z", "S1", "L1", ann, "failed", 30)
                      << Line("2026-12-17T08:10:00.000Z", "S1", "L1", ann, "ok", 20)
                      << Line("2026-12-17T09:00:00.000Z", "S2", "L2", {{"lot", "A"}, {"op", "bob"}},
                              "ok", 22)
                      << Line("2026-12-18T08:00:00.000Z", "S3", "L2", {{"lot", "B"}}, "failed", 5)
                      << Line("2026-12-18T08:05:00.000Z", "S3", nullptr, json::object(), "ok", 24)
                      << Line("2026-12-18T09:00:00.000Z", "S1", "L1", {{"lot", "B"}, {"op", "ann"}},
                              "ok", 21);
  }
};

// The CSV's rows cut after the failures by kind: scope, group, counts, yield, kinds.
std::vector<std::string> Heads(const std::string& csv, size_t fields);

TEST_F(Grouped, ByStationTagImageAndDay) {
  struct TCase {
    const char* by;
    std::vector<std::string> rows;  // the header's first fields, then each row's
  };
  const std::vector<TCase> cases = {
      {"station",
       {"scope,station,runs,devices,lines_without_serial,ok,failed,stopped,first_pass_ok,"
        "first_pass_yield_percent,failed_by_kind",
        "station,,1,1,0,1,0,0,1,100.0,", "station,L1,3,1,0,2,1,0,0,0.0,CompareFailed=1",
        "station,L2,2,2,0,1,1,0,1,50.0,NoBootloader=1",
        "overall,,6,3,0,4,2,0,1,33.3,CompareFailed=1;NoBootloader=1"}},
      // Each device's first run of the day: S3 fails first on the 18th, S1 is ok that day.
      {"day",
       {"scope,day,runs,devices,lines_without_serial,ok,failed,stopped,first_pass_ok,"
        "first_pass_yield_percent,failed_by_kind",
        "day,2026-12-17,3,2,0,2,1,0,1,50.0,CompareFailed=1",
        "day,2026-12-18,3,2,0,2,1,0,1,50.0,NoBootloader=1",
        "overall,,6,3,0,4,2,0,1,33.3,CompareFailed=1;NoBootloader=1"}},
      // The tags as a whole, whatever order a line wrote them in.
      {"tag",
       {"scope,tag,runs,devices,lines_without_serial,ok,failed,stopped,first_pass_ok,"
        "first_pass_yield_percent,failed_by_kind",
        "tag,,1,1,0,1,0,0,1,100.0,", "tag,lot=A op=ann,2,1,0,1,1,0,0,0.0,CompareFailed=1",
        "tag,lot=A op=bob,1,1,0,1,0,0,1,100.0,", "tag,lot=B,1,1,0,0,1,0,0,0.0,NoBootloader=1",
        "tag,lot=B op=ann,1,1,0,1,0,0,1,100.0,",
        "overall,,6,3,0,4,2,0,1,33.3,CompareFailed=1;NoBootloader=1"}},
      {"tag:lot",
       {"scope,tag:lot,runs,devices,lines_without_serial,ok,failed,stopped,first_pass_ok,"
        "first_pass_yield_percent,failed_by_kind",
        "tag:lot,,1,1,0,1,0,0,1,100.0,", "tag:lot,A,3,2,0,2,1,0,1,50.0,CompareFailed=1",
        "tag:lot,B,2,2,0,1,1,0,1,50.0,NoBootloader=1",
        "overall,,6,3,0,4,2,0,1,33.3,CompareFailed=1;NoBootloader=1"}},
      {"image",
       {"scope,image,sha256,runs,devices,lines_without_serial,ok,failed,stopped,first_pass_ok,"
        "first_pass_yield_percent",
        "image,fw-a.sim,a1,6,3,0,4,2,0,1,33.3", "overall,,,6,3,0,4,2,0,1,33.3"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.by);
    const ProgramResult r = RunProgram(QXFLASH_PATH, {"report", r4, "--by", c.by, "--csv"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Heads(r.out, 11), c.rows) << r.out;
  }
  // The text says the groups the same way.
  const ProgramResult text = RunProgram(QXFLASH_PATH, {"report", r4, "--by", "station"});
  ASSERT_EQ(text.status, 0) << text.err;
  const std::vector<std::string> out = Lines(text.out);
  for (const char* want : {"station (none)", "station L1", "station L2", "overall (3 stations)",
                           "  first-pass yield 0.0 % (0 of 1 devices ok at their first run)",
                           "  failed runs    30.000    30.000      1"})
    EXPECT_NE(std::find(out.begin(), out.end(), want), out.end()) << want << "\n" << text.out;
}

TEST_F(Grouped, JsonHoldsTheSameFigures) {
  const ProgramResult r = RunProgram(QXFLASH_PATH, {"report", r4, r1, "--by", "day", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  const json j = json::parse(r.out);
  EXPECT_EQ(j["by"], "day");
  EXPECT_EQ(j["records"]["files"], 2);
  EXPECT_EQ(j["records"]["taken"], 10);
  EXPECT_EQ(j["records"]["skipped_lines"],
            json::parse(R"([{"file":")" + r1 + R"(","line":5,"why":"cut short"}])"));
  ASSERT_EQ(j["groups"].size(), 2u) << r.out;
  const json& d17 = j["groups"][0];
  EXPECT_EQ(d17["group"], "2026-12-17");
  // The 17th: r4's three lines and r1's four.
  EXPECT_EQ(d17["runs"], 7);
  EXPECT_EQ(d17["failed_by_kind"], json::parse(R"({"CompareFailed":2})"));
  // Ok runs 20 21 22 22: the failed runs (20, 30) apart, the stopped one in none.
  EXPECT_EQ(d17["seconds"]["total"], json::parse(R"({"runs":4,"median":21.5,"p95":22.0})"));
  EXPECT_EQ(d17["seconds"]["failed"], json::parse(R"({"runs":2,"median":25.0,"p95":30.0})"));
  EXPECT_EQ(d17["seconds"]["close"], json::parse(R"({"runs":0,"median":null,"p95":null})"));
  EXPECT_EQ(
      d17["slowest"][0],
      json::parse(R"({"serial":"S1","seconds":30.0,"time":"2026-12-17T08:00:00.000Z","file":")" +
                  r4 + R"(","line":1})"));
  EXPECT_TRUE(d17["slowest"][2]["serial"].is_null());  // r1's line without a serial, 5 s
  EXPECT_EQ(d17["slowest"][2]["port"], "ttyACM5");
  // S1, S2, S3 and r1's line without a serial; only S2 ok at its first run.
  EXPECT_EQ(j["overall"]["first_pass_yield_percent"], 25.0);
  EXPECT_EQ(j["overall"]["devices"], 4);

  const ProgramResult s = RunProgram(QXFLASH_PATH, {"report", r4, "--by", "station", "--json"});
  ASSERT_EQ(s.status, 0) << s.err;
  const json st = json::parse(s.out);
  EXPECT_TRUE(st["groups"][0]["group"].is_null());  // the line without a station
  EXPECT_EQ(st["groups"][1]["group"], "L1");
  EXPECT_EQ(st["groups"][1]["first_pass_yield_percent"], 0.0);
}

// The page: one file of its own (no script, nothing it would fetch), the record's texts escaped,
// written in the name's place: a link there is replaced, what it led to left as it was.
TEST_F(Grouped, PageIsSelfContainedAndTakesTheNamesPlace) {
  std::ofstream(r4, std::ios::app) << Line("2026-12-18T10:00:00.000Z", "S9",
                                           "<script>alert(1)</script>&", json::object(), "ok", 20);
  const std::string other = dir / "theirs.txt";
  std::ofstream(other) << "someone's file\n";
  const std::string page = dir / "page.html";
  fs::create_symlink(other, page);
  const ProgramResult r = RunProgram(QXFLASH_PATH, {"report", r4, "--html", page});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\npage: " + page + "\n"), std::string::npos) << r.out;
  EXPECT_EQ(Slurp(other), "someone's file\n");
  ASSERT_FALSE(fs::is_symlink(page));
  const std::string html = Slurp(page);
  for (const char* want :
       {"<svg id=\"yield-by-day\"", "<svg id=\"yield-by-station\"", "<svg id=\"phases-by-day\"",
        "data-group=\"2026-12-17\" data-yield=\"50.0\"", "data-group=\"L1\" data-yield=\"0.0\"",
        "&lt;script&gt;alert(1)&lt;/script&gt;&amp;", "default-src 'none'"})
    EXPECT_NE(html.find(want), std::string::npos) << want;
  for (const char* never : {"<script", "src=", "href=", "url(", "@import", "<link"})
    EXPECT_EQ(html.find(never), std::string::npos) << never;
  // The five phases these lines have, of each day's ok runs, two days.
  size_t phases = 0;
  for (size_t at = 0; (at = html.find("<rect class=\"phase\"", at)) != std::string::npos; ++at)
    ++phases;
  EXPECT_EQ(phases, 10u);
}

std::vector<std::string> Heads(const std::string& csv, size_t fields) {
  std::vector<std::string> heads;
  for (const std::string& row : Lines(csv)) {
    size_t at = 0;
    for (size_t n = 0; n < fields && at != std::string::npos; ++n) at = row.find(',', at + 1);
    heads.push_back(row.substr(0, at));
  }
  return heads;
}

// Lines written since the run request and the close have phases of their own, beside lines
// without them; numbers no run takes make their line invalid, named, in no figure.
TEST_F(Report, NewPhasesAndNumbersNoRunTakes) {
  const std::string r3 = dir / "r3.jsonl";
  auto line = [&](const char* serial, const json& seconds, json phases) {
    // 777 stands for numbers JSON cannot spell: put in as text after the dump.
    std::string l = V2("2026-12-17T03:00:00.000Z", serial, a, "/line/fw-a.sim", "ok", nullptr,
                       seconds.is_number() ? seconds.get<double>() : 777, phases);
    if (!seconds.is_number()) l.replace(l.find("777.0"), 5, seconds.get<std::string>());
    return l + "\n";
  };
  auto phases = [](json write, json runRequest, json close) {
    json p = Phases(1, 0.1, write, 3, 0.1);
    p["run_request"] = runRequest;
    p["run_check"] = 0.1;
    p["close"] = close;
    return p;
  };
  std::ofstream(r3) << line("N1", 10, phases(4, 1.2, 0.5))
                    << line("N2", 12, phases(5, 1.4, nullptr))
                    << line("N3", -5, phases(4, 1.2, 0.5)) << line("N4", 1.2e29, phases(4, 1, 1))
                    << line("N5", 9, phases(-1, 1.2, 0.5)) << line("N6", 86401, phases(4, 1, 1))
                    << line("N7", "NaN", phases(4, 1, 1)) << line("N8", "Infinity", phases(4, 1, 1))
                    << line("N9", "1e999999", phases(4, 1, 1))
                    << line("N10", 9, phases(4, 1, 1)).substr(0, 60);
  const ProgramResult r = RunProgram(QXFLASH_PATH, {"report", r3});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string skipped;
  for (int n = 3; n <= 9; ++n) skipped += r3 + ":" + std::to_string(n) + " invalid number, ";
  const std::vector<std::string> out = Lines(r.out);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0],
            "records: 1 file, 10 lines, 2 taken, 8 skipped (" + skipped + r3 + ":10 cut short)");
  for (const char* want : {
           "  runs 2, devices 2",
           "  total          11.000    12.000      2",
           "  write           4.500     5.000      2",
           "  run_request     1.300     1.400      2",
           "  run_check       0.100     0.100      2",
           "  close           0.500     0.500      1",
       })
    EXPECT_NE(std::find(out.begin(), out.end(), want), out.end()) << want << "\n" << r.out;
  const ProgramResult csv = RunProgram(QXFLASH_PATH, {"report", r3, "--csv"});
  ASSERT_EQ(Lines(csv.out).size(), 3u) << csv.out;
  EXPECT_EQ(Lines(csv.out)[2],
            "overall,,,2,2,0,2,0,0,2,100.0,,11.000,12.000,1.000,1.000,0.100,"
            "0.100,4.500,5.000,3.000,3.000,0.100,0.100,1.300,1.400,0.100,"
            "0.100,0.500,0.500,,");
}

// The fields of a CSV text as RFC 4180 reads them.
std::vector<std::vector<std::string>> CsvRows(const std::string& text) {
  std::vector<std::vector<std::string>> rows(1, std::vector<std::string>(1));
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        rows.back().back() += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        rows.back().back() += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      rows.back().emplace_back();
    } else if (c == '\n') {
      rows.emplace_back(1);
    } else {
      rows.back().back() += c;
    }
  }
  if (rows.back() == std::vector<std::string>(1)) rows.pop_back();
  return rows;
}

// What a terminal acts on: C0, DEL, C1 as a code point, the bidirectional controls.
bool HoldsControls(const std::string& text, bool lineBreaksToo) {
  for (const char* bad : {"\x1b", "\x07", "\x7f", "\xc2\x9b", "\xc2\x85", "\xe2\x80\xae",
                          "\xe2\x81\xa6", "\r", "\t", "\b"})
    if (text.find(bad) != std::string::npos) return true;
  return lineBreaksToo && text.find('\n') != std::string::npos;
}

// A record's texts (reason kinds, an image's name, a device's serial) reach the report's lines
// and its CSV with their controls as '?'; a CSV field with a comma, a quote or a line break
// stays one field.
TEST_F(Report, RecordTextsAreShownHarmless) {
  struct TCase {
    const char* raw;
    const char* shown;
  };
  const std::vector<TCase> cases = {
      {"esc\x1b[2J\x1b]0;title\x07", "esc?[2J?]0;title?"},
      {"csi\xc2\x9b"
       "31m",
       "csi?31m"},
      {"rlo\xe2\x80\xae"
       "fdp.exe",
       "rlo?fdp.exe"},
      {"isolate\xe2\x81\xa6x\xe2\x81\xa9", "isolate?x?"},
      {"del\x7f\b", "del??"},
      {"comma,\"quote\"\nline", "comma,\"quote\"?line"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  const std::string r3 = dir / "r3.jsonl";
  {
    std::ofstream out(r3);
    for (const TCase& c : cases) {
      json why = Why("x");
      why["kind"] = c.raw;
      out << V2("2026-12-17T03:00:00.000Z", c.raw, "s,1\x1b", "/line/fw,\"a\"\n\x1b.sim", "failed",
                why, 3, Phases(1, nullptr, nullptr, nullptr, nullptr))
          << "\n";
    }
  }
  const ProgramResult r = RunProgram(QXFLASH_PATH, {"report", r3});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(HoldsControls(r.out, false)) << r.out;
  EXPECT_NE(r.out.find("image s,1?  fw,\"a\"??.sim\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("slowest: esc?[2J?]0;title? 3.0 s"), std::string::npos) << r.out;
  for (const TCase& c : cases)
    EXPECT_NE(r.out.find(std::string(c.shown) + " 1"), std::string::npos) << c.shown << r.out;

  const ProgramResult csv = RunProgram(QXFLASH_PATH, {"report", r3, "--csv"});
  ASSERT_EQ(csv.status, 0) << csv.err;
  EXPECT_FALSE(HoldsControls(csv.out, false)) << csv.out;
  const auto rows = CsvRows(csv.out);
  ASSERT_EQ(rows.size(), 3u) << csv.out;
  for (const auto& row : rows) EXPECT_EQ(row.size(), rows[0].size()) << csv.out;
  EXPECT_EQ(rows[0].size(), 32u);
  EXPECT_EQ(rows[1][1], "fw,\"a\"??.sim");
  EXPECT_EQ(rows[1][2], "s,1?");
  // In the order of the kinds as the record spells them.
  std::map<std::string, std::string> byRaw;
  for (const TCase& c : cases) byRaw[c.raw] = c.shown;
  std::string kinds;
  for (const auto& [raw, shown] : byRaw) kinds += (kinds.empty() ? "" : ";") + shown + "=1";
  EXPECT_EQ(rows[1][11], kinds);
}

// qxflash report FILE as a child, its stdout and stderr into outName.
pid_t SpawnReport(const std::string& file, const char* outName) {
  const int outFd = ::open(outName, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_GE(outFd, 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(outFd, 1);
    ::dup2(outFd, 2);
    ::execl(QXFLASH_PATH, QXFLASH_PATH, "report", file.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(outFd);
  return pid;
}

// Bytes the child has read so far (its own executable's and libraries' reads are a few KiB).
uint64_t BytesRead(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  for (std::string key; io >> key;) {
    uint64_t n = 0;
    io >> n;
    if (key == "rchar:") return n;
  }
  return 0;
}

std::string RecordLines(const std::string& one, int n) {
  std::string lines;
  for (int i = 0; i < n; ++i) lines += one;
  return lines;
}

// A record still being appended to is read up to the size it had at the start: lines that come
// while the report reads (held stopped meanwhile) are not in it.
TEST_F(Report, GrowingFileIsReadUpToItsSizeAtTheStart) {
  const std::string grows = dir / "grows.jsonl";
  const std::string one = V2("2026-12-17T03:00:00.000Z", "G1", a, "/line/fw-a.sim", "ok", nullptr,
                             3, Phases(1, 0.1, 1, 1, 0.1)) +
                          "\n";
  const std::string later = V2("2026-12-17T03:00:00.000Z", "G2", b, "/line/fw-b.sim", "ok", nullptr,
                               3, Phases(1, 0.1, 1, 1, 0.1)) +
                            "\n";
  std::ofstream(grows) << RecordLines(one, 100000);
  const std::string outName = dir / "report.out";
  const pid_t pid = SpawnReport(grows, outName.c_str());
  // Past its first MiB the report has taken the file's size.
  const auto since = std::chrono::steady_clock::now();
  while (BytesRead(pid) < (1u << 20) && std::chrono::steady_clock::now() - since < kHangLimit)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ::kill(pid, SIGSTOP);
  { std::ofstream(grows, std::ios::app) << RecordLines(later, 1000); }
  ::kill(pid, SIGCONT);
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  const std::string said = Slurp(outName);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << said;
  EXPECT_NE(said.find("records: 1 file, 100000 lines, 100000 taken, 0 skipped\n"),
            std::string::npos)
      << said.substr(0, 200);
  EXPECT_EQ(said.find("fw-b.sim"), std::string::npos) << said;
}

// Ctrl-C, the terminal closed or a TERM while the report reads: it ends at once with 130, one
// line on stderr and no figures.
TEST_F(Report, StopsEndItAtOnce) {
  const std::string big = dir / "big.jsonl";
  {
    const std::string one = V2("2026-12-17T03:00:00.000Z", "G1", a, "/line/fw-a.sim", "ok", nullptr,
                               3, Phases(1, 0.1, 1, 1, 0.1)) +
                            "\n";
    std::string batch;
    for (int i = 0; i < 1000; ++i) batch += one;
    std::ofstream out(big);
    for (int i = 0; i < 100; ++i) out << batch;
  }
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    const std::string outName = dir / "report.out";
    const pid_t pid = SpawnReport(big, outName.c_str());
    // Once the child holds the record open, it is reading it.
    const auto reading = [&] {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
        if (fs::read_symlink(e.path(), ec) == big) return true;
      return false;
    };
    const auto since = std::chrono::steady_clock::now();
    int st = 0;
    bool ended = false;
    while (!reading() && std::chrono::steady_clock::now() - since < kHangLimit) {
      if (::waitpid(pid, &st, WNOHANG) == pid) {
        ended = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(ended) << "the report ended before it was stopped";
    ::kill(pid, sig);
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    const std::string said = Slurp(outName);
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 130) << said;
    EXPECT_EQ(said.find("records:"), std::string::npos) << said;
    EXPECT_NE(said.find(": no report"), std::string::npos) << said;
  }
}
}  // namespace
