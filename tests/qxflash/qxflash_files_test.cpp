// qxflash and the files it is given: a trace that would land on the image or the job's file, a
// pipe, a device or a folder where a file belongs, and numbers out of range are refused with one
// line before the device is touched, and every file is left as it was.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "RunProgram.h"
#include "SimDevice.h"
#include "TestSupport.h"

namespace fs = std::filesystem;
using namespace qxtest;

namespace {
// A refusal comes before any port is opened: well within this, or qxflash hangs in an open.
constexpr auto kRefusalBound = std::chrono::seconds(20);

// The hung flag is set only where the callback below asks for the kill, so a blocked run can be
// told from one that ended by itself with the wrong status.
struct TRun {
  ProgramResult result;
  bool hung = false;
};

// Runs the tool to its end or to the bound. RunProgram keeps asking the callback for a signal to
// send, 0 meaning none; the deadline is taken before the start, so startup counts towards it.
TRun Qxflash(const std::vector<std::string>& args) {
  TRun run;
  const auto end = Clock::now() + kRefusalBound;
  run.result = RunProgram(QXFLASH_PATH, args, [&] {
    // Once the kill has been asked for, later calls return 0, so SIGKILL is requested a single
    // time.
    if (run.hung || Clock::now() < end) return 0;
    run.hung = true;
    return SIGKILL;
  });
  return run;
}

bool IsFifo(const std::string& p) {
  struct stat st {};
  // lstat does not follow links, so a symlink put in the pipe's place would not pass for it.
  return ::lstat(p.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

// The paths are built from dir by member initialisers, which run in declaration order: dir has to
// stay above them.
struct QxflashFiles : ::testing::Test {
  TempDir dir;
  SimDevice sim;
  const std::string image = dir / "fw.sim";
  const std::string data = dir / "data.bin";
  const std::string pipe = dir / "pipe";
  // Kept in memory to compare the files with after the runs; the two differ in length and seed, so
  // one file written over the other would show.
  const std::vector<uint8_t> imageBytes = Pattern(1000, 1);
  const std::vector<uint8_t> dataBytes = Pattern(300, 2);

  void SetUp() override {
    sim.Start();
    PutFile(image, imageBytes);
    PutFile(data, dataBytes);
    // Opening a FIFO normally blocks until the other end is opened too, and nobody here opens it:
    // a tool that opens before checking the type hangs until the bound.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // A second name for the same inode: comparing path strings, even resolved ones, would not
    // reveal that it is the image.
    fs::create_hard_link(image, dir / "fw-hard.sim");
    fs::create_directory(dir / "sub");
    fs::create_symlink(dir / "out.bin", dir / "to-out.log");  // dangling: the read's file to be
  }

  struct TCase {
    std::vector<std::string> args;
    int status;
    std::string reasonHas;
  };

  // Each case is run and judged by itself; the device and the files are checked once after the
  // last, so damage by an earlier case still shows, though without naming the case.
  void ExpectRefused(const std::vector<TCase>& cases) {
    for (const TCase& c : cases) {
      std::string line;
      for (const std::string& a : c.args) line += a + " ";
      SCOPED_TRACE(line);
      const TRun run = Qxflash(c.args);
      EXPECT_FALSE(run.hung) << "qxflash blocked";
      EXPECT_EQ(run.result.status, c.status) << run.result.err;
      EXPECT_NE(run.result.err.find(c.reasonHas), std::string::npos) << run.result.err;
      // Exactly one newline: a usage text added to the reason would fail, and so would a reason
      // without its line end.
      EXPECT_EQ(std::count(run.result.err.begin(), run.result.err.end(), '\n'), 1)
          << run.result.err;
      EXPECT_EQ(run.result.out, "");
    }
    EXPECT_TRUE(sim.Frames().empty());
    EXPECT_EQ(GetFile(image), imageBytes);
    EXPECT_EQ(GetFile(data), dataBytes);
    // A tool that wrote a new file and renamed it over the pipe would leave a regular file here.
    EXPECT_TRUE(IsFifo(pipe));
    EXPECT_TRUE(fs::is_directory(dir / "sub"));
    // Would appear if a refused read created its output, or if a trace was opened through the
    // dangling link.
    EXPECT_FALSE(fs::exists(dir / "out.bin"));
    EXPECT_FALSE(fs::exists(dir / "t.log"));
  }
};
}  // namespace

// The image is given by its own name, by a hard link and by a path through sub, which must exist
// for that path to resolve.
TEST_F(QxflashFiles, ATraceNeverTakesTheImageOrTheJobsFile) {
  const std::string port = sim.PortPath();
  const std::string out = dir / "out.bin";
  ExpectRefused({
      {{"update", image, "--port", port, "--trace", image}, 2, "is the firmware file"},
      {{"update", image, "--port", port, "--trace", dir / "fw-hard.sim"},
       2,
       "is the firmware file"},
      {{"verify", image, "--port", port, "--trace", dir / "sub/../fw.sim"},
       2,
       "is the firmware file"},
      {{"write", "--target", "1", "--region", "0", data, "--port", port, "--trace", data},
       2,
       "is the job's file"},
      // The read's file does not exist yet: the names are compared.
      {{"read", "--target", "1", "--region", "0", out, "--port", port, "--trace",
        dir / "sub/../out.bin"},
       2,
       "is the job's file"},
      {{"read", "--target", "1", "--region", "0", out, "--port", port, "--trace",
        dir / "to-out.log"},
       2,
       "is the job's file"},
      // Several ports, one trace each: "a/p" and "a_p" would share one.
      {{"update", image, "--port", "a/p", "--port", "a_p", "--trace", dir / "t.log"},
       2,
       "two ports would write one trace file"},
  });
}

// The pipe is tried in each role a file can have: trace, firmware image, output of a read and
// input of a write.
TEST_F(QxflashFiles, PipesDevicesAndFoldersAreRefusedAtOnce) {
  const std::string port = sim.PortPath();
  ExpectRefused({
      {{"update", image, "--port", port, "--trace", pipe}, 2, "is a pipe"},
      {{"erase", "--port", port, "--trace", "/dev/null"}, 2, "is a device"},
      {{"verify", image, "--port", port, "--trace", dir / "sub"}, 2, "is a folder"},
      {{"update", pipe, "--port", port}, 2, "the firmware file " + pipe + " is a pipe"},
      {{"read", "--target", "1", "--region", "0", pipe, "--port", port}, 2, "is a pipe"},
      {{"write", "--target", "1", "--region", "0", pipe, "--port", port}, 2, "is a pipe"},
      {{"read", "--target", "1", "--region", "0", "/dev/null", "--port", port}, 2, "is a device"},
      {{"write", "--target", "0", "--region", "1", dir / "sub", "--port", port}, 2, "is a folder"},
  });
}

// Two values would turn valid if narrowed before the check: 4294967297 is 2^32 + 1, which cut to
// 32 bits gives target 1, and 256 cut to 8 bits gives region 0. The reads name the existing data
// file, whose bytes must survive the refusal.
TEST_F(QxflashFiles, NumbersOutOfRangeAreUsageErrors) {
  const std::string port = sim.PortPath();
  ExpectRefused({
      {{"update", image, "--port", port, "--retries", "2147483647"}, 1, "from 0 to 100"},
      {{"update", image, "--port", port, "--retries", "101"}, 1, "from 0 to 100"},
      {{"update", image, "--port", port, "--retries", "-1"}, 1, "from 0 to 100"},
      {{"read", "--target", "2", "--region", "0", data, "--port", port},
       1,
       "--target takes 0 or 1"},
      {{"read", "--target", "4294967297", "--region", "0", data, "--port", port},
       1,
       "--target takes 0 or 1"},
      {{"read", "--target", "0", "--region", "3", data, "--port", port}, 1, "no region 3"},
      {{"write", "--target", "1", "--region", "2", data, "--port", port}, 1, "no region 2"},
      {{"write", "--target", "1", "--region", "256", data, "--port", port}, 1, "--region takes"},
  });
}

// The build's other outputs and files plainly not a raw image are refused before the port is
// opened, with what they are and how to make the raw image; --force writes one as it is.
TEST_F(QxflashFiles, AFilePlainlyNotARawImageIsRefusedUntilForced) {
  const std::string port = sim.PortPath();
  const std::string elf = dir / "app.elf", hex = dir / "app.hex", png = dir / "shot.png";
  std::vector<uint8_t> elfBytes = {0x7F, 'E', 'L', 'F', 1, 1, 1, 0};
  const std::vector<uint8_t> rest = Pattern(300, 5);
  elfBytes.insert(elfBytes.end(), rest.begin(), rest.end());
  PutFile(elf, elfBytes);
  const std::string hexText = ":100000000C9434000C9446000C9446000C9446006A\n:00000001FF\n";
  PutFile(hex, std::vector<uint8_t>(hexText.begin(), hexText.end()));
  PutFile(png, {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13});
  ExpectRefused({
      {{"update", elf, "--port", port},
       2,
       "the firmware file " + elf + " is an ELF file, not a raw image: make the raw image with " +
           "objcopy -O binary"},
      {{"update", hex, "--port", port}, 2, "is an Intel HEX file"},
      {{"verify", png, "--port", port}, 2, "is a PNG picture"},
  });

  const TRun run = Qxflash({"update", elf, "--port", port, "--force"});
  EXPECT_EQ(run.result.status, 0) << run.result.err;
  const std::vector<uint8_t> mem = sim.Memory(0);
  EXPECT_EQ(Slice(mem, 0x8000, elfBytes.size()), elfBytes);
}
