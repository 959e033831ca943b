// Several analyzers at once: one qxflash update of N paced simulated devices (8, 32, 64, 128;
// one of them silent) against the same update of one device, repeated 3 times, interleaved so
// that the machine's load weighs on every count alike. Prints per count the seconds (min, median,
// max), the ratio of the medians to one device (the goal at 128: at most 1.05), and qxflash's
// processor time per device as a share of one core (the goal: at most 0.5 %).
// Then the same counts under the fastest host the link's rules allow (fast_host.c, one process
// a device): what the machine and the simulated devices cost at that count whatever the host.
// Arguments (optional): the counts ("8,32,64,128"), the repeats (3) and the characters of a
// paced reply's pieces (8, a UART's stream; 64, a USB packet). QXFLASH_BIN names another
// qxflash to measure (an older build, for figures side by side).
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "SimDevice.h"
#include "TestSupport.h"

namespace {
constexpr size_t kImageBytes = 32 * 1024;
constexpr int kSilentDevice = 3;
int pieceChars = 8;  // of the devices' paced replies

struct Run {
  int status = -1;
  double seconds = 0;
  double cpuSeconds = 0;  // user + system of qxflash
};

const char* Qxflash() {
  const char* other = ::getenv("QXFLASH_BIN");
  return other && *other ? other : QXFLASH_PATH;
}

// Starts a program with its output (and, unless kept, its errors) going nowhere; -1 when it
// cannot be started.
pid_t StartQuiet(const char* path, const std::vector<std::string>& args, bool keepErrors) {
  std::vector<char*> argv{const_cast<char*>(path)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", 0, 0);
  if (!keepErrors) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", 0, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, path, &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

double CpuSeconds(const rusage& use) {
  auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return secs(use.ru_utime) + secs(use.ru_stime);
}

Run Spawn(const std::vector<std::string>& args) {
  Run r;
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = StartQuiet(Qxflash(), args, false);
  if (pid < 0) return r;
  int st = 0;
  rusage use{};
  ::wait4(pid, &st, 0, &use);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.cpuSeconds = CpuSeconds(use);
  return r;
}

// n devices, one silent when n > 1; how many of the others hold the image afterwards.
Run UpdateAtOnce(int n, const std::string& image, int& holding) {
  std::vector<std::unique_ptr<SimDevice>> sims;
  std::vector<std::string> args{"update", image};
  for (int i = 0; i < n; ++i) {
    SimOptions o;
    o.paced = true;
    o.pacedPieceChars = pieceChars;
    o.silent = n > 1 && i == kSilentDevice;
    sims.push_back(std::make_unique<SimDevice>(o));
    sims.back()->Start();
    args.insert(args.end(), {"--port", sims.back()->PortPath()});
  }
  const Run r = Spawn(args);
  const std::vector<uint8_t> want = qxtest::GetFile(image);
  holding = 0;
  for (auto& s : sims)
    if (qxtest::Slice(s->Memory(0), 0x8000, want.size()) == want) ++holding;
  return r;
}

// The floor: n fastest hosts (fast_host.c, one process a device, doing only what the link's
// rules require) against n paced devices in their bootloader, all at once. Their slowdown
// against one is what the machine and the simulated devices themselves cost at that count,
// whatever the host does. The seconds of the slowest; the processor time of them all.
Run FloorAtOnce(int n, int blocks) {
  std::vector<std::unique_ptr<SimDevice>> sims;
  std::vector<pid_t> pids;
  for (int i = 0; i < n; ++i) {
    SimOptions o;
    o.paced = true;
    o.pacedPieceChars = pieceChars;
    o.startInBoot = true;
    sims.push_back(std::make_unique<SimDevice>(o));
    sims.back()->Start();
  }
  const std::string count = std::to_string(blocks);
  const auto start = std::chrono::steady_clock::now();
  for (auto& s : sims) {
    const pid_t pid = StartQuiet(FAST_HOST_PATH, {s->PortPath(), count}, true);
    if (pid > 0) pids.push_back(pid);
  }
  bool good = pids.size() == sims.size();
  double cpuSeconds = 0;
  for (pid_t pid : pids) {
    int st = 0;
    rusage use{};
    ::wait4(pid, &st, 0, &use);
    good = good && WIFEXITED(st) && WEXITSTATUS(st) == 0;
    cpuSeconds += CpuSeconds(use);
  }
  if (!good) std::fprintf(stderr, "%d fastest hosts: not all wrote and read their blocks\n", n);
  Run r;
  r.status = good ? 0 : 1;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.cpuSeconds = cpuSeconds;
  return r;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}
}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts{8, 32, 64, 128};
  int repeats = 3;
  if (argc > 1) {
    counts.clear();
    std::istringstream in(argv[1]);
    for (std::string n; std::getline(in, n, ',');) counts.push_back(std::stoi(n));
  }
  if (argc > 2) repeats = std::max(1, std::atoi(argv[2]));
  if (argc > 3) pieceChars = std::max(1, std::atoi(argv[3]));
  qxtest::TempDir dir;
  const std::string image = dir / "fw.sim";
  qxtest::PutFile(image, qxtest::Pattern(kImageBytes, 9));

  std::vector<int> all{1};
  all.insert(all.end(), counts.begin(), counts.end());
  std::vector<std::vector<double>> secs(all.size()), cpu(all.size());
  bool good = true;
  for (int rep = 0; rep < repeats; ++rep)
    for (size_t c = 0; c < all.size(); ++c) {
      int holding = 0;
      const Run r = UpdateAtOnce(all[c], image, holding);
      const int n = all[c];
      const bool ok = n == 1 ? r.status == 0 && holding == 1 : r.status == 8 && holding == n - 1;
      if (!ok) {
        std::fprintf(stderr, "%d devices: exit %d, %d holding the image\n", n, r.status, holding);
        good = false;
      }
      secs[c].push_back(r.seconds);
      cpu[c].push_back(100.0 * r.cpuSeconds / r.seconds / n);
    }

  std::printf(
      "%s\nimage %zu bytes (%zu blocks), devices paced at 115200 baud in pieces of %d "
      "characters, one silent when several; %d runs each\n",
      Qxflash(), kImageBytes, kImageBytes / 128, pieceChars, repeats);
  std::printf("%8s %26s %12s %28s\n", "devices", "seconds min/median/max", "ratio",
              "cpu per device, % of a core");
  const double one = Median(secs[0]);
  for (size_t c = 0; c < all.size(); ++c) {
    const auto [lo, hi] = std::minmax_element(secs[c].begin(), secs[c].end());
    const auto [clo, chi] = std::minmax_element(cpu[c].begin(), cpu[c].end());
    std::printf("%8d %8.2f %8.2f %8.2f %12.3f %9.2f %8.2f %8.2f\n", all[c], *lo, Median(secs[c]),
                *hi, Median(secs[c]) / one, *clo, Median(cpu[c]), *chi);
  }
  std::printf("goals: ratio at most 1.05 at 128 devices, at most 0.5 %% of a core per device\n");

  // The same counts under the fastest host: the machine's own floor for the ratio.
  std::vector<std::vector<double>> floor(all.size()), floorCpu(all.size());
  for (int rep = 0; rep < repeats; ++rep)
    for (size_t c = 0; c < all.size(); ++c) {
      const Run r = FloorAtOnce(all[c], static_cast<int>(kImageBytes / 128));
      floor[c].push_back(r.seconds);
      floorCpu[c].push_back(100.0 * r.cpuSeconds / r.seconds / all[c]);
    }
  std::printf("the fastest host (%s), one process a device, the same paced devices:\n",
              FAST_HOST_PATH);
  const double floorOne = Median(floor[0]);
  for (size_t c = 0; c < all.size(); ++c) {
    const auto [lo, hi] = std::minmax_element(floor[c].begin(), floor[c].end());
    const auto [clo, chi] = std::minmax_element(floorCpu[c].begin(), floorCpu[c].end());
    std::printf("%8d %8.2f %8.2f %8.2f %12.3f %9.2f %8.2f %8.2f\n", all[c], *lo, Median(floor[c]),
                *hi, Median(floor[c]) / floorOne, *clo, Median(floorCpu[c]), *chi);
  }
  return good ? 0 : 1;
}
