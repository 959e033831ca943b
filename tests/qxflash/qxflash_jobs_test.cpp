// qxflash read, write and erase: the file or the device's memory afterwards, the exit status and
// the one reason, against the simulated analyzer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "JobKinds.h"
#include "SimDevice.h"
#include "TestSupport.h"

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {
constexpr int kRunBoundMs = 120000;  // against hangs; a whole region reads in seconds
constexpr int kPollMs = 5;

struct Result {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

std::string Slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Runs qxflash; while it runs, during() is asked every few ms and may answer a signal to send
// it (0: none).
Result Qxflash(const std::vector<std::string>& args, const fs::path& dir,
               const std::function<int()>& during = {}) {
  const fs::path out = dir / "stdout", err = dir / "stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv{const_cast<char*>(QXFLASH_PATH)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Result r;
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, QXFLASH_PATH, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return r;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRunBoundMs);
  int st = 0;
  while (::waitpid(pid, &st, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      ADD_FAILURE() << "qxflash did not end";
      break;
    }
    if (during)
      if (int sig = during()) ::kill(pid, sig);
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.out = Slurp(out);
  r.err = Slurp(err);
  return r;
}

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 7));
  return v;
}

Bytes Slice(const Bytes& mem, uint32_t from, size_t n) {
  return {mem.begin() + from, mem.begin() + from + static_cast<long>(n)};
}

// Frames that change memory: data frames (write) and erase requests.
int MemoryFrames(const std::vector<std::string>& frames) {
  int n = 0;
  for (const std::string& f : frames)
    if (f.size() >= 10 && (f.substr(8, 2) == "02" || f.substr(8, 2) == "04")) ++n;
  return n;
}

struct QxflashJobs : ::testing::Test {
  qxtest::TempDir tmp;
  fs::path dir = tmp.path();
  std::string File(const std::string& name, const Bytes& bytes) {
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return (dir / name).string();
  }
  Bytes Read(const std::string& path) {
    const std::string s = Slurp(path);
    return {s.begin(), s.end()};
  }
  Result Job(const std::string& job, int target, int region, const std::string& file,
             const std::string& port, const std::function<int()>& during = {}) {
    return Qxflash({job, "--target", std::to_string(target), "--region", std::to_string(region),
                    file, "--port", port},
                   dir, during);
  }
};
}  // namespace

// From the application firmware: the handshake comes first, then the whole region into the file.
TEST_F(QxflashJobs, ReadBringsTheDeviceIntoBootAndCopiesTheWholeRegion) {
  SimDevice sim;
  sim.Start();
  const Bytes pattern = Pattern(0x10000, 3);
  sim.SetMemory(1, 0x10000, pattern);
  const std::string file = (dir / "t1r1.bin").string();
  File("t1r1.bin", Bytes(200000, 0xAA));  // an existing file is replaced

  Result r = Job("read", 1, 1, file, sim.PortPath());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("Read done: 512 blocks (65536 bytes)"), std::string::npos) << r.out;
  EXPECT_EQ(Read(file), pattern);
  const std::vector<std::string> frames = sim.Frames();
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames[0], "READSTATUS");
  EXPECT_EQ(frames[1], "GO_TO_BOOT");
  EXPECT_EQ(MemoryFrames(frames), 0);
}

TEST_F(QxflashJobs, WriteAndEraseChangeOnlyTheirRange) {
  SimOptions inBoot;
  inBoot.startInBoot = true;
  SimDevice sim(inBoot);
  sim.Start();
  const Bytes before0 = sim.Memory(0);

  // 1000 bytes into target 0 region 2: 8 blocks, the last padded with zeros.
  const Bytes image = Pattern(1000, 9);
  Result r = Job("write", 0, 2, File("part.bin", image), sim.PortPath());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Write done: 8 blocks"), std::string::npos) << r.out;
  Bytes expected = before0;
  std::copy(image.begin(), image.end(), expected.begin() + 0x28000);
  std::fill(expected.begin() + 0x28000 + 1000, expected.begin() + 0x28000 + 1024, 0);
  EXPECT_EQ(sim.Memory(0), expected);

  // Target 1 region 0 written, then the erase leaves all of target 1 erased.
  const Bytes t1 = Pattern(0x1000, 5);
  r = Job("write", 1, 0, File("t1.bin", t1), sim.PortPath());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Slice(sim.Memory(1), 0, t1.size()), t1);
  r = Qxflash({"erase", "--port", sim.PortPath()}, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Erase done"), std::string::npos) << r.out;
  EXPECT_EQ(sim.Memory(1), Bytes(0x20000, 0xFF));
  EXPECT_EQ(sim.Memory(0), expected);
}

TEST_F(QxflashJobs, ProtectedDeviceIsNotTouched) {
  SimOptions o;
  o.startInBoot = true;
  o.protectWord = 0x12345678;
  SimDevice sim(o);
  sim.Start();
  const std::string image = File("x.bin", Pattern(300, 1));
  const Result results[] = {
      Job("write", 1, 0, image, sim.PortPath()),
      Job("read", 1, 0, (dir / "out.bin").string(), sim.PortPath()),
      Qxflash({"erase", "--port", sim.PortPath()}, dir),
  };
  for (const Result& r : results) {
    EXPECT_EQ(r.status, 5) << r.err;
    EXPECT_NE(r.err.find("protection word (0x12345678)"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  EXPECT_EQ(MemoryFrames(sim.Frames()), 0);
  EXPECT_EQ(sim.Memory(1), Bytes(0x20000, 0xFF));
  EXPECT_FALSE(fs::exists(dir / "out.bin"));
}

// Ctrl-C: the job stops, the file is closed holding whole blocks in address order, status 130.
TEST_F(QxflashJobs, InterruptedReadKeepsTheBlocksReadSoFar) {
  SimOptions o;
  o.startInBoot = true;
  o.paced = true;  // 896 blocks at 115200 baud: about 20 s, far more than the test waits
  SimDevice sim(o);
  sim.Start();
  const Bytes pattern = Pattern(0x1C000, 11);
  sim.SetMemory(0, 0x8000, pattern);
  const std::string file = (dir / "fw.bin").string();
  bool sent = false;
  Result r = Job("read", 0, 0, file, sim.PortPath(), [&] {
    if (sent || sim.BlocksServed() < 20) return 0;
    sent = true;
    return SIGINT;
  });
  ASSERT_TRUE(sent);
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_NE(r.err.find("interrupted"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("Read done"), std::string::npos);
  const Bytes got = Read(file);
  EXPECT_EQ(got.size() % 128, 0u);
  // 20 served: the protection word and 19 read blocks, of which the one in flight when the
  // interrupt arrived may be dropped by the abort.
  EXPECT_GE(got.size(), 18u * 128);
  EXPECT_LT(got.size(), pattern.size());
  EXPECT_EQ(got, Slice(pattern, 0, got.size()));
}

// A folder every user may write (0777, not sticky) where another user planted links: the read
// job's name is replaced by the job's own file, whole or interrupted, and the file the link led
// to keeps its bytes; the write job refuses a source that is another user's link and sends
// nothing, and follows the user's own.
TEST_F(QxflashJobs, PlantedLinksAreReplacedOrRefusedNeverFollowed) {
  SimOptions o;
  o.startInBoot = true;
  SimDevice sim(o);
  sim.Start();
  const Bytes pattern = Pattern(0x10000, 13);
  sim.SetMemory(1, 0x10000, pattern);
  const fs::path shared = dir / "shared";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms::all);
  const bool root = ::geteuid() == 0;
  const Bytes theirBytes = Pattern(1000, 2);
  const std::string theirs = File("theirs.bin", theirBytes);
  auto plant = [&](const fs::path& link) {
    fs::create_symlink(theirs, link);
    if (root) {
      ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
      ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
    }
  };
  auto entries = [&] {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(shared)) names.insert(e.path().filename());
    return names;
  };

  plant(shared / "out.bin");
  Result r = Job("read", 1, 1, (shared / "out.bin").string(), sim.PortPath());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::is_symlink(shared / "out.bin"));
  EXPECT_EQ(Read((shared / "out.bin").string()), pattern);
  EXPECT_EQ(Read(theirs), theirBytes);
  EXPECT_EQ(entries(), std::set<std::string>{"out.bin"});  // nothing left beside it

  // Interrupted: the name holds the blocks read so far, in order.
  SimOptions paced = o;
  paced.paced = true;
  SimDevice slow(paced);
  slow.Start();
  slow.SetMemory(1, 0x10000, pattern);
  plant(shared / "cut.bin");
  bool sent = false;
  r = Job("read", 1, 1, (shared / "cut.bin").string(), slow.PortPath(), [&] {
    if (sent || slow.BlocksServed() < 10) return 0;
    sent = true;
    return SIGINT;
  });
  ASSERT_TRUE(sent);
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_FALSE(fs::is_symlink(shared / "cut.bin"));
  const Bytes got = Read((shared / "cut.bin").string());
  EXPECT_GE(got.size(), 8u * 128);
  EXPECT_EQ(got.size() % 128, 0u);
  EXPECT_EQ(got, Slice(pattern, 0, got.size()));
  EXPECT_EQ(Read(theirs), theirBytes);

  const Bytes before = sim.Memory(1);
  if (root) {
    plant(shared / "src.bin");
    r = Job("write", 1, 0, (shared / "src.bin").string(), sim.PortPath());
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("is a link that belongs to another user"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(sim.Memory(1), before);
  }
  const Bytes mine = Pattern(600, 4);
  fs::create_symlink(File("mine.bin", mine), dir / "my-link.bin");
  r = Job("write", 1, 0, (dir / "my-link.bin").string(), sim.PortPath());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Slice(sim.Memory(1), 0, mine.size()), mine);
}

// The cable pulled during a read: the job ends short and says so, never "done".
TEST_F(QxflashJobs, DeviceGoneDuringAReadFailsTheJob) {
  SimOptions o;
  o.startInBoot = true;
  o.unplugAfterBlocks = 6;  // the protection word, then 5 blocks of the read
  SimDevice sim(o);
  sim.Start();
  const std::string file = (dir / "out.bin").string();
  Result r = Job("read", 1, 0, file, sim.PortPath());
  EXPECT_EQ(r.status, 7) << r.err;
  // The reason is the one the worker met: the port went away, at this block.
  EXPECT_NE(r.err.find("stopped at 0x00280 after 5 of 512 blocks"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("went away"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("is incomplete"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("done"), std::string::npos) << r.out;
  EXPECT_EQ(fs::file_size(file), 5u * 128);
}

TEST_F(QxflashJobs, BadArgumentsAndFilesAreRefusedBeforeTheDeviceIsTouched) {
  SimDevice sim;
  sim.Start();
  const std::string port = sim.PortPath();
  const std::string small = File("small.bin", Pattern(100, 1));
  const std::string empty = File("empty.bin", {});
  const std::string large = File("large.bin", Pattern(0x10001, 1));
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* reasonHas;
  };
  const Case cases[] = {
      {{"read", "--target", "1", "--region", "2", "f.bin", "--port", port}, 1, "no region 2"},
      {{"write", "--target", "2", "--region", "0", small, "--port", port}, 1, "takes 0 or 1"},
      {{"read", "--target", "x", "--region", "0", "f.bin", "--port", port}, 1, "takes 0 or 1"},
      {{"read", "--target", "0", "--region", "0", "--port", port}, 1, "needs"},  // no FILE
      {{"erase"}, 1, "needs --port"},
      {{"write", "--target", "1", "--region", "0", (dir / "none.bin").string(), "--port", port},
       2,
       "does not exist"},
      {{"write", "--target", "1", "--region", "0", empty, "--port", port}, 2, "empty"},
      {{"write", "--target", "1", "--region", "1", large, "--port", port}, 2, "too large"},
      {{"read", "--target", "1", "--region", "0", (dir / "no" / "f.bin").string(), "--port", port},
       2,
       "folder"},
  };
  for (const Case& c : cases) {
    Result r = Qxflash(c.args, dir);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << r.err;
    EXPECT_NE(r.err.find(c.reasonHas), std::string::npos) << r.err;
  }
  EXPECT_TRUE(sim.Frames().empty());
}

// Every row of the job table is a command of qxflash, named in its usage, that asks for what its
// row says it takes; so a kind added to the table cannot be left out of the command line.
TEST_F(QxflashJobs, EveryJobKindIsACommand) {
  const Result help = Qxflash({"--help"}, dir);
  ASSERT_EQ(help.status, 0);
  for (const TJobKindRow& row : kJobKinds) {
    const std::string name(row.name);
    EXPECT_NE(help.out.find("qxflash " + name + " "), std::string::npos) << name;
    const Result bare = Qxflash({name}, dir);
    EXPECT_EQ(bare.status, 1) << name;
    EXPECT_NE(bare.err.find(name + " needs "), std::string::npos) << bare.err;
    EXPECT_EQ(bare.err.find("FILE") != std::string::npos, row.file != TJobFile::None) << bare.err;
    EXPECT_EQ(bare.err.find("--region") != std::string::npos, row.takesRegion) << bare.err;
  }
}
