// Results for programs: --json and --record - put each device's record line on stdout, once,
// and nothing else there (the log and the summaries go to stderr); report reads them back.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "RunProgram.h"
#include "SimDevice.h"
#include "TestSupport.h"
#include "system/Sha256.h"

using namespace qxtest;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

std::string Sha(const std::vector<uint8_t>& bytes) {
  plat::TSha256 d{};
  EXPECT_TRUE(plat::Sha256(bytes.data(), bytes.size(), d));
  return plat::HexDigits(d);
}

// Every line of stdout a record line of schema 2; the lines parsed.
std::vector<json> RecordLines(const std::string& out) {
  std::vector<json> lines;
  for (const std::string& l : Lines(out)) {
    const json j = json::parse(l, nullptr, false);
    EXPECT_TRUE(j.is_object()) << "not a record line on stdout: " << l;
    if (!j.is_object()) continue;
    EXPECT_EQ(j.value("tool", ""), "qxflash") << l;
    EXPECT_EQ(j.value("schema", 0), 2) << l;
    lines.push_back(j);
  }
  return lines;
}

struct Results : ::testing::Test {
  TempDir dir;
  const std::string image = dir / "fw.sim";
  const std::string file = dir / "record.jsonl";
  const std::string saved = dir / "stdout.jsonl";
  // What qxflash report says of a file that holds the given text.
  ProgramResult ReportOf(const std::string& text) {
    PutFile(saved, std::vector<uint8_t>(text.begin(), text.end()));
    return RunProgram(QXFLASH_PATH, {"report", saved});
  }
};
}  // namespace

// update (ok) and verify of a device that holds other firmware (CompareFailed), each with
// --json, --record -, both, and --json beside a record file: one line on stdout, the same the
// file gets, read back by report; the log on stderr.
TEST_F(Results, EachDeviceIsOneRecordLineOnStdout) {
  const std::vector<uint8_t> bytes = Pattern(3 * 128 + 5, 7);
  PutFile(image, bytes);
  struct TCase {
    const char* name;
    std::vector<std::string> options;
    bool intoFile;
    json tags = json::object();
  };
  const TCase ways[] = {
      {"--json", {"--json", "--tag", "lot=L1"}, false, {{"lot", "L1"}}},
      {"--record -", {"--record", "-"}, false},
      {"--json --record -", {"--json", "--record", "-"}, false},
      {"--json --record FILE", {"--json", "--record", file, "--station", "s1"}, true},
  };
  struct TKind {
    const char* command;
    bool holds;  // the device holds the image before
    int status;
    const char* result;
    json kind;
    const char* onStderr;
  };
  const TKind kinds[] = {
      {"update", false, 0, "ok", nullptr, "Closed"},
      {"verify", false, 6, "failed", "CompareFailed", "the device holds other firmware"},
  };
  for (const TKind& k : kinds)
    for (const TCase& c : ways) {
      SCOPED_TRACE(std::string(k.command) + " " + c.name);
      fs::remove(file);
      SimDevice sim;
      sim.Start();
      std::vector<std::string> args = {k.command, image, "--port", sim.PortPath()};
      args.insert(args.end(), c.options.begin(), c.options.end());
      const ProgramResult r = RunProgram(QXFLASH_PATH, args);
      EXPECT_EQ(r.status, k.status) << r.out << r.err;
      const std::vector<json> lines = RecordLines(r.out);
      ASSERT_EQ(lines.size(), 1u) << r.out;
      EXPECT_EQ(lines[0].at("command"), k.command);
      EXPECT_EQ(lines[0].at("result"), k.result);
      EXPECT_EQ(lines[0].at("exit"), k.status);
      EXPECT_EQ(lines[0].at("image").at("sha256"), Sha(bytes));
      EXPECT_EQ(lines[0].at("tags"), c.tags);
      if (k.kind.is_null())
        EXPECT_TRUE(lines[0].at("reason").is_null());
      else
        EXPECT_EQ(lines[0].at("reason").at("kind"), k.kind);
      EXPECT_NE(r.err.find(k.onStderr), std::string::npos) << r.err;
      if (c.intoFile) {
        EXPECT_EQ(Slurp(file), r.out);  // the same line, written by the same writer
        EXPECT_EQ(lines[0].at("station"), "s1");
      } else {
        EXPECT_FALSE(fs::exists(dir / "-"));
      }
      const ProgramResult report = ReportOf(r.out);
      EXPECT_EQ(report.status, 0) << report.err;
      EXPECT_NE(report.out.find("records: 1 file, 1 lines, 1 taken, 0 skipped"), std::string::npos)
          << report.out;
      if (!k.kind.is_null()) {
        EXPECT_NE(report.out.find(k.kind.get<std::string>() + " 1"), std::string::npos)
            << report.out;
      }
    }
}

// Several devices at once: each its line, once, whole; the table at the end on stderr.
TEST_F(Results, SeveralDevicesEachTheirLineOnce) {
  PutFile(image, Pattern(2 * 128, 9));
  SimDevice a, b;
  a.Start();
  b.Start();
  const ProgramResult r = RunProgram(QXFLASH_PATH, {"update", image, "--port", a.PortPath(),
                                                    "--port", b.PortPath(), "--record", "-"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::vector<json> lines = RecordLines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  std::vector<std::string> ports = {lines[0].at("port"), lines[1].at("port")};
  std::sort(ports.begin(), ports.end());
  std::vector<std::string> want = {a.PortPath(), b.PortPath()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ports, want);
  EXPECT_NE(r.err.find("result  seconds"), std::string::npos) << r.err;
  const ProgramResult report = ReportOf(r.out);
  EXPECT_NE(report.out.find("2 taken, 0 skipped"), std::string::npos) << report.out;
}

// The single jobs: their line names the job and its file (path, size and SHA-256 of what was
// read); a job that fails before it starts has its line too. A usage error prints none.
TEST_F(Results, SingleJobsPrintTheirLine) {
  const std::vector<uint8_t> memory = Pattern(0x4000, 3);
  const std::string dump = dir / "dump.bin";
  {
    SimDevice sim;
    sim.Start();
    sim.SetMemory(0, 0x24000, memory);
    const ProgramResult r = RunProgram(QXFLASH_PATH, {"read", "--target", "0", "--region", "1",
                                                      dump, "--port", sim.PortPath(), "--json"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<json> lines = RecordLines(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_EQ(lines[0].at("command"), "read");
    EXPECT_EQ(lines[0].at("result"), "ok");
    EXPECT_EQ(lines[0].at("left_running"), false);  // a job leaves it in its bootloader
    EXPECT_EQ(lines[0].at("image").at("path"), fs::absolute(dump).lexically_normal().string());
    EXPECT_EQ(lines[0].at("image").at("size"), memory.size());
    EXPECT_EQ(lines[0].at("image").at("sha256"), Sha(GetFile(dump)));
    EXPECT_NE(r.err.find("Read done"), std::string::npos) << r.err;
  }
  {
    SimOptions o;
    o.silent = true;
    SimDevice sim(o);
    sim.Start();
    const ProgramResult r =
        RunProgram(QXFLASH_PATH, {"erase", "--port", sim.PortPath(), "--json", "-q"});
    EXPECT_EQ(r.status, 4) << r.out << r.err;
    const std::vector<json> lines = RecordLines(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_EQ(lines[0].at("command"), "erase");
    EXPECT_EQ(lines[0].at("reason").at("kind"), "NoBootloader");
    EXPECT_EQ(lines[0].at("image").at("path"), "");
    EXPECT_TRUE(lines[0].at("left_running").is_null());  // it never reached the bootloader
  }
  const ProgramResult usage = RunProgram(QXFLASH_PATH, {"erase", "--json"});
  EXPECT_EQ(usage.status, 1);
  EXPECT_EQ(usage.out, "");
}

// A record file that is where stdout or stderr goes would have its lines overwritten by the
// log's: refused before the device is touched (whoever runs it), with the way to stdout named.
TEST_F(Results, ARecordThatIsTheCommandsOwnOutputIsRefused) {
  PutFile(image, Pattern(128, 2));
  SimDevice sim;
  sim.Start();
  const std::string q = std::string("'") + QXFLASH_PATH + "' update '" + image + "' -p '" +
                        sim.PortPath() + "' --record ";
  const std::string out = dir / "out.jsonl";
  const std::string cases[] = {
      q + "'" + out + "' > '" + out + "'",
      q + "'" + out + "' 2> '" + out + "'",
      q + "/dev/stdout > '" + out + "'",
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(c);
    const ProgramResult r = RunProgram("/bin/sh", {"-c", c});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_TRUE(sim.Frames().empty()) << "the device was touched";
    EXPECT_EQ(Slurp(out).find("\"tool\""), std::string::npos);  // no record line in it
  }
  const ProgramResult told =
      RunProgram("/bin/sh", {"-c", q + "'" + out + "' 2>&1 > '" + out + "'"});
  EXPECT_NE(told.out.find("give --record - for the record on stdout"), std::string::npos)
      << told.out;
}
