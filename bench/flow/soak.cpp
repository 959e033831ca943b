// Soak: consecutive updates of a fresh random image through qxflash against one simulated device,
// paced at the wire time of 115200 baud, with a share of its replies dropped or corrupted at
// random. Counts the outcomes (a success for a device that does not hold the image, or a file left
// behind, is never correct) and the time.
//
//   qxflash_soak [--runs N] [--bytes B] [--per-mille P] [--seed S] [--unpaced] [--log FILE]
// --log keeps the device's log: every frame received and every fault injected.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "SimDevice.h"
#include "serial/CommInt.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {
// Offset in the device's memory 0 where an update's image begins; main compares the image with
// what is stored from here on.
constexpr uint32_t kRegion0First = 0x8000;
constexpr int kRunLimitS = 300;  // one update that takes longer is killed and counted as a hang
constexpr int kWaitPollMs = 20;

struct Settings {
  int runs = 50;
  size_t bytes = 8192;
  int perMille = 10;
  uint32_t seed = 1;
  bool paced = true;
  std::string log;
};

// Fills s from the command line and returns false for an unknown option, a value out of range, or
// an option whose value is missing: a final "--runs" fails its own test and falls through to the
// last else.
bool Parse(int argc, char** argv, Settings& s) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool more = i + 1 < argc;
    if (a == "--runs" && more)
      s.runs = std::atoi(argv[++i]);
    else if (a == "--bytes" && more)
      s.bytes = static_cast<size_t>(std::atol(argv[++i]));
    else if (a == "--per-mille" && more)
      s.perMille = std::atoi(argv[++i]);
    else if (a == "--seed" && more)
      s.seed = static_cast<uint32_t>(std::atol(argv[++i]));
    else if (a == "--unpaced")
      s.paced = false;
    else if (a == "--log" && more)
      s.log = argv[++i];
    else
      return false;
  }
  // The upper bound is the 114688 of the usage text. A negative --bytes turns into a huge size_t
  // and is refused by it; text that is no number reads as 0 and is refused for runs and bytes.
  return s.runs > 0 && s.bytes > 0 && s.bytes <= 0x1C000 && s.perMille >= 0 && s.perMille <= 1000;
}

// Runs qxflash with its output thrown away; its exit status, 128 + signal, or -1 for a hang.
int RunQxflash(const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // argv only borrows the characters of args, which outlive the spawn call. The list must end in a
  // null pointer.
  std::vector<char*> argv{const_cast<char*>(QXFLASH_PATH)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, QXFLASH_PATH, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // -2 keeps a program that could not be started apart from the hang's -1 and from real exit
  // statuses, which are not negative.
  if (spawned != 0) return -2;
  const auto limit = Clock::now() + std::chrono::seconds(kRunLimitS);
  int st = 0;
  // WNOHANG makes waitpid return 0 while the child runs, so the loop can check the time limit
  // between polls. The poll adds up to about 20 ms to a measured run.
  while (::waitpid(pid, &st, WNOHANG) != pid) {
    // The killed child is still waited for, so that it does not stay behind as a zombie and no
    // longer uses the port or the folder when the next run starts.
    if (Clock::now() > limit) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kWaitPollMs));
  }
  // A child ended by signal 11 gives 139; main counts everything from 128 up as a crash.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Counts the direct entries of dir; a subfolder counts as one, whatever it holds.
size_t FilesIn(const fs::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}
}  // namespace

int main(int argc, char** argv) {
  Settings s;
  if (!Parse(argc, argv, s)) {
    std::fprintf(stderr,
                 "usage: qxflash_soak [--runs N] [--bytes B (1..114688)] [--per-mille P (0..1000)] "
                 "[--seed S] [--unpaced] [--log FILE]\n");
    return 1;
  }
  // mkdtemp writes the final name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char tmpl[] = "/tmp/qxsoakXXXXXX";
  if (!::mkdtemp(tmpl)) {
    std::fprintf(stderr, "cannot make a temporary folder: check /tmp\n");
    return 1;
  }
  const fs::path dir = tmpl;
  const fs::path image = dir / "fw.sim";

  SimOptions o;
  o.paced = s.paced;
  o.faultPerMille = s.perMille;
  o.faultSeed = s.seed;
  o.logPath = s.log;
  // One device serves all the runs, so its memory and its fault count carry over from one update
  // to the next.
  SimDevice dev(o);
  dev.Start();

  std::printf(
      "%d updates of %zu random bytes (%zu blocks), %s device, %d per mille of the "
      "acknowledgements and data replies dropped or corrupted, seed %u\n",
      s.runs, s.bytes, (s.bytes + 127) / 128, s.paced ? "paced" : "unpaced", s.perMille, s.seed);
  // The seed that drives the faults also drives the images: the same seed and size give the same
  // series of images.
  std::mt19937 gen(s.seed);
  int verified = 0, failed = 0, falseSuccess = 0, filesLeft = 0, hangs = 0, crashes = 0,
      portsHeld = 0, correct = 0;
  std::vector<double> times;
  const auto start = Clock::now();
  for (int run = 1; run <= s.runs; ++run) {
    std::vector<uint8_t> bytes(s.bytes);
    // A new image for each run, so that what the previous update left in the device cannot pass
    // for this one.
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(gen());
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before qxflash reads it.
    std::ofstream(image, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    // The device counts faults over its whole life; the difference after the run is this run's
    // share.
    const int faultsBefore = dev.FaultsInjected();

    const auto t0 = Clock::now();
    const int status = RunQxflash({"update", image.string(), "--port", dev.PortPath()});
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    times.push_back(seconds);

    const std::vector<uint8_t> mem = dev.Memory(0);
    // Only the image's own bytes are compared; what lies behind them in the region does not
    // matter.
    const bool holds = std::equal(bytes.begin(), bytes.end(), mem.begin() + kRegion0First);
    // The folder should hold the image and nothing else, hence exactly one entry.
    const bool left = FilesIn(dir) != 1;
    bool portFree = true;
    // Opening the port from here shows whether it can be had again once qxflash has ended. The
    // probe goes out of scope inside the try block, before the next run needs the port.
    try {
      TComm probe;
      probe.DeviceName = dev.PortPath();
      probe.Open();
    } catch (const ECommError&) {
      portFree = false;
    }
    const char* verdict = "verified";
    // The order matters: status 0 is split by what the device really holds, then the hang's -1 and
    // the crashes are taken out, and the rest counts as a failure.
    if (status == 0 && holds) {
      ++verified;
    } else if (status == 0) {
      ++falseSuccess;
      verdict = "SUCCESS REPORTED, DEVICE DIFFERS";
    } else if (status == -1) {
      ++hangs;
      verdict = "HUNG, killed";
    } else if (status >= 128) {
      ++crashes;
      verdict = "CRASHED";
    } else {
      ++failed;
      verdict = "failure reported";
    }
    if (left) ++filesLeft;
    if (!portFree) ++portsHeld;
    // Correct: the image verified, or a failure said so; either way nothing left behind.
    if (((status == 0 && holds) || (status > 0 && status < 128)) && !left && portFree) ++correct;
    std::printf("run %2d: exit %3d  %-32s %6.1f s  %d faults%s%s\n", run, status, verdict, seconds,
                dev.FaultsInjected() - faultsBefore, left ? "  FILE LEFT" : "",
                portFree ? "" : "  PORT HELD");
    std::fflush(stdout);
    // Leftovers are removed after they were counted, so that one run's file is not charged to the
    // next.
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path() != image) fs::remove_all(e.path());
  }
  const double total = std::chrono::duration<double>(Clock::now() - start).count();
  // Sorting gives min and max at the ends and the median at size / 2, for 50 runs the 26th value.
  // Parse requires at least one run, so times is not empty here.
  std::sort(times.begin(), times.end());
  double sum = 0;
  for (double t : times) sum += t;
  std::printf(
      "\nverified %d, failures reported %d, successes for a device that differs %d, hangs %d, "
      "crashes %d; runs that left a file %d, that left the port held %d\n"
      "correct outcomes %d of %d (verified %d of %d); faults injected %d\n"
      "total %.1f s; per update mean %.1f s, median %.1f s, min %.1f s, max %.1f s\n",
      verified, failed, falseSuccess, hangs, crashes, filesLeft, portsHeld, correct, s.runs,
      verified, s.runs, dev.FaultsInjected(), total, sum / times.size(), times[times.size() / 2],
      times.front(), times.back());
  dev.Stop();
  fs::remove_all(dir);
  // Reported failures do not spoil the exit status, since injected faults may rightly make an
  // update give up.
  return falseSuccess + hangs + crashes + filesLeft + portsHeld == 0 ? 0 : 1;
}
