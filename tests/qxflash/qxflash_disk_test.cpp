// qxflash on the host's disks as the field has them: a trace on a disk that fills up, an image on
// a read-only folder. Each case mounts a small tmpfs of its own (root only; skipped otherwise).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "RunProgram.h"
#include "SimDevice.h"
#include "TestSupport.h"

using namespace qxtest;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {
constexpr uint32_t kRegion0 = 0x8000;
constexpr size_t kImageBytes = 20 * 128;  // a trace of its update is far more than one page

// A tmpfs at path while the object lives; Why() says what kept it from being mounted.
class Tmpfs {
 public:
  Tmpfs(const std::string& path, const std::string& options) : path_(path) {
    fs::create_directories(path);
    if (::geteuid() != 0) {
      why_ = "mounting a tmpfs needs root";
    } else if (::mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) !=
               0) {
      why_ = std::string("a tmpfs cannot be mounted here (") + std::strerror(errno) + ")";
    } else {
      mounted_ = true;
    }
  }
  ~Tmpfs() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;
  const std::string& Why() const { return why_; }
  bool MakeReadOnly() {
    return ::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
                   nullptr) == 0;
  }

 private:
  std::string path_;
  std::string why_;
  bool mounted_ = false;
};

std::vector<json> Records(const std::string& path) {
  std::vector<json> lines;
  std::istringstream in(Slurp(path));
  for (std::string l; std::getline(in, l);) lines.push_back(json::parse(l));
  return lines;
}

std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  return names;
}

int Count(const std::string& text, char c) {
  return static_cast<int>(std::count(text.begin(), text.end(), c));
}

// TMPDIR of the programs the case starts, put back at its end.
class TmpDirFor {
 public:
  explicit TmpDirFor(const std::string& folder) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old, had_ = true;
    ::setenv("TMPDIR", folder.c_str(), 1);
  }
  ~TmpDirFor() {
    if (had_)
      ::setenv("TMPDIR", old_.c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }

 private:
  std::string old_;
  bool had_ = false;
};
}  // namespace

// A trace whose disk fills up mid-run: the device is updated (or verified) all the same, and
// the end says which trace is incomplete from which frame and why, on stderr and in the record.
TEST(QxflashDisk, TraceOnAFullDiskIsToldAndTheRunGoesOn) {
  TempDir dir;
  Tmpfs full(dir / "full", "size=4k");
  if (!full.Why().empty()) GTEST_SKIP() << "a full disk is a one-page tmpfs: " << full.Why();
  const std::string image = dir / "fw.sim";
  PutFile(image, Pattern(kImageBytes, 7));
  for (const char* command : {"update", "verify"}) {
    SCOPED_TRACE(command);
    SimDevice sim;
    sim.Start();
    if (std::string(command) == "verify") sim.SetMemory(0, kRegion0, GetFile(image));
    const std::string trace = dir / "full/t.log";
    const std::string record = dir / (std::string(command) + ".jsonl");
    const ProgramResult r = RunProgram(QXFLASH_PATH, {command, image, "--port", sim.PortPath(),
                                                      "--trace", trace, "--record", record});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(Slice(sim.Memory(0), kRegion0, kImageBytes), GetFile(image));
    const std::string said = "qxflash: the trace file " + trace + " is incomplete from frame ";
    ASSERT_EQ(r.err.rfind(said, 0), 0u) << r.err;
    EXPECT_EQ(Count(r.err, '\n'), 1) << r.err;
    EXPECT_NE(r.err.find("(" + std::string(std::strerror(ENOSPC)) + ")"), std::string::npos)
        << r.err;
    // Every frame before the one named is in the file whole.
    const int frame = std::atoi(r.err.c_str() + said.size());
    EXPECT_GT(frame, 1) << r.err;
    EXPECT_EQ(Count(Slurp(trace), '\n'), frame - 1);
    const std::vector<json> lines = Records(record);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].at("result"), "ok");
    EXPECT_EQ(lines[0].at("warnings"), json::array({r.err.substr(9, r.err.size() - 10)}));
    fs::remove(trace);
  }
}

// An image on a read-only folder: the read-back file goes into the temporary folder (the log
// says where, the record warns), is removed there, and the device counts as holding the image.
// Where the temporary folder takes none either, the reason is the folders, not the device.
TEST(QxflashDisk, ImageOnAReadOnlyFolderIsReadBackThroughTheTemporaryFolder) {
  TempDir dir;
  Tmpfs stick(dir / "stick", "size=1m");
  if (!stick.Why().empty()) GTEST_SKIP() << "a read-only folder is a tmpfs: " << stick.Why();
  const std::string image = dir / "stick/fw.sim";
  PutFile(image, Pattern(kImageBytes, 8));
  ASSERT_TRUE(stick.MakeReadOnly()) << std::strerror(errno);
  const std::string temp = dir / "temp";
  fs::create_directories(temp);
  const std::string record = dir / "record.jsonl";
  SimDevice sim;
  sim.Start();
  {
    const TmpDirFor tmp(temp);
    for (const char* command : {"update", "verify"}) {
      SCOPED_TRACE(command);
      const ProgramResult r =
          RunProgram(QXFLASH_PATH, {command, image, "--port", sim.PortPath(), "--record", record});
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_NE(r.out.find("\nRead-back file in " + temp + "/\n"), std::string::npos) << r.out;
      EXPECT_TRUE(Names(temp).empty());
      EXPECT_EQ(Names(dir / "stick"), std::vector<std::string>{"fw.sim"});
    }
  }
  EXPECT_EQ(Slice(sim.Memory(0), kRegion0, kImageBytes), GetFile(image));
  const std::vector<json> lines = Records(record);
  ASSERT_EQ(lines.size(), 2u);
  for (const json& l : lines) {
    EXPECT_EQ(l.at("result"), "ok");
    ASSERT_EQ(l.at("warnings").size(), 1u) << l;
    const std::string warning = l.at("warnings")[0];
    EXPECT_NE(warning.find("made in the temporary folder (" + temp + "/USB"), std::string::npos)
        << warning;
    EXPECT_NE(warning.find(std::strerror(EROFS)), std::string::npos) << warning;
  }

  const TmpDirFor none(dir / "stick");  // read-only too
  const ProgramResult v = RunProgram(QXFLASH_PATH, {"verify", image, "--port", sim.PortPath()});
  EXPECT_EQ(v.status, 2) << v.err;
  EXPECT_NE(v.err.find("can be created neither in the image's folder"), std::string::npos) << v.err;
  EXPECT_EQ(v.err.find("does not hold"), std::string::npos) << v.err;
}

// Names planted in the temporary folder in the shape the read-back file once took there (the
// clock's name, for every millisecond of the coming seconds), as links to another user's file:
// with the image's folder read-only the update and the verify still run, into a name of their
// own, and every planted name and the file they lead to are left as they were.
TEST(QxflashDisk, PlantedTemporaryNamesNeitherBlockNorRedirectTheReadBack) {
  TempDir dir;
  Tmpfs stick(dir / "stick", "size=1m");
  if (!stick.Why().empty()) GTEST_SKIP() << "a read-only folder is a tmpfs: " << stick.Why();
  const std::string image = dir / "stick/fw.sim";
  PutFile(image, Pattern(kImageBytes, 9));
  ASSERT_TRUE(stick.MakeReadOnly()) << std::strerror(errno);
  const std::string victim = dir / "victim";
  PutFile(victim, Pattern(50, 1));
  const std::string temp = dir / "temp";
  fs::create_directories(temp);
  constexpr int kPlantedSeconds = 30;
  const auto now = std::chrono::system_clock::now();
  size_t planted = 0;
  for (int ms = 0; ms < kPlantedSeconds * 1000; ++ms) {
    const auto t = now + std::chrono::milliseconds(ms);
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    ::localtime_r(&secs, &tm);
    const long long milli =
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
    std::string name = temp + "/USB";
    for (long long v : {tm.tm_year + 1900LL, tm.tm_mon + 1LL, 0LL + tm.tm_mday, 0LL + tm.tm_hour,
                        0LL + tm.tm_min, 0LL + tm.tm_sec, milli})
      name += std::to_string(v);
    std::error_code ec;
    fs::create_symlink(victim, name + ".b79", ec);
    if (!ec) ++planted;
  }
  SimDevice sim;
  sim.Start();
  const TmpDirFor tmp(temp);
  for (const char* command : {"update", "verify"}) {
    SCOPED_TRACE(command);
    const ProgramResult r = RunProgram(QXFLASH_PATH, {command, image, "--port", sim.PortPath()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\nRead-back file in " + temp + "/\n"), std::string::npos) << r.out;
  }
  EXPECT_EQ(Slice(sim.Memory(0), kRegion0, kImageBytes), GetFile(image));
  EXPECT_EQ(GetFile(victim), Pattern(50, 1));
  EXPECT_EQ(Names(temp).size(), planted);  // theirs, and nothing of ours
  for (const auto& e : fs::directory_iterator(temp)) EXPECT_TRUE(e.is_symlink()) << e.path();
}
