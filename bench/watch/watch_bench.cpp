// The station on a production line: qxflash watch while N paced simulated devices (8, 32, 64,
// 128) are plugged in over 14 s (links appearing in a folder the station watches), 3 runs of
// each, interleaved. Prints per count the time from the first plug to the last result (min,
// median, max) against one device's update plus the spread of the plugs (the goal at 128: at
// most 1.05), the station's processor time per device over one device's update time as a share
// of a core (the goal: at most 0.5 %), and once its processor time while it waits with nothing
// plugged. Arguments (optional): the counts ("8,32,64,128"), the repeats (3) and the
// characters of a paced reply's pieces (8, a UART's stream; 64, a USB packet). QXFLASH_BIN
// names another qxflash to measure.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SimDevice.h"
#include "TestSupport.h"

namespace {
using Clock = std::chrono::steady_clock;
constexpr size_t kImageBytes = 32 * 1024;
constexpr auto kPlugSpread = std::chrono::seconds(14);
constexpr auto kIdle = std::chrono::seconds(10);

const char* Qxflash() {
  const char* other = ::getenv("QXFLASH_BIN");
  return other && *other ? other : QXFLASH_PATH;
}

double Secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// quiet: its output goes nowhere (the station's lines would mix with the figures).
pid_t Spawn(const std::vector<std::string>& args, bool quiet = true) {
  std::vector<char*> argv{const_cast<char*>(Qxflash())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  if (posix_spawn(&pid, Qxflash(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// User and system time of a running process so far, from /proc.
double CpuOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

size_t Lines(const std::string& path) {
  const std::string text = qxtest::Slurp(path);
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

int Wait(pid_t pid) {
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

int pieceChars = 8;  // of the devices' paced replies

std::unique_ptr<SimDevice> Paced() {
  SimOptions o;
  o.paced = true;
  o.pacedPieceChars = pieceChars;
  auto sim = std::make_unique<SimDevice>(o);
  sim->Start();
  return sim;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Station {
  bool good = false;
  double span = 0;   // first plug to last result
  double cpu = 0;    // the station's, over the span
  double idle = -1;  // its processor time while nothing was plugged (when measured)
};

Station Watch(int n, const std::string& image, const std::string& root, bool measureIdle) {
  Station out;
  std::filesystem::remove_all(root);
  const std::string dev = root + "/dev";
  std::filesystem::create_directories(dev);
  std::vector<std::unique_ptr<SimDevice>> sims;
  for (int i = 0; i < n; ++i) sims.push_back(Paced());
  const std::string record = root + "/record.jsonl";
  const pid_t station = Spawn({"watch", image, "--dev-root", dev, "--record", record, "--station",
                               "bench", "--tag", "lot=bench"});
  std::this_thread::sleep_for(std::chrono::seconds(1));  // its start
  if (measureIdle) {
    const double before = CpuOf(station);
    std::this_thread::sleep_for(kIdle);
    out.idle = CpuOf(station) - before;
  }
  const double cpuBefore = CpuOf(station);
  // In milliseconds: whole seconds divided by more than 14 devices would plug them all at once.
  const std::chrono::milliseconds spread = kPlugSpread;
  const auto gap = n > 1 ? spread / (n - 1) : spread;
  const auto first = Clock::now();
  for (int i = 0; i < n; ++i) {
    std::this_thread::sleep_until(first + i * gap);
    std::filesystem::create_symlink(sims[i]->SlavePath(),
                                    std::filesystem::path(dev) / ("ttyACM" + std::to_string(i)));
  }
  const bool all = qxtest::WaitUntil([&] { return Lines(record) >= static_cast<size_t>(n); },
                                     std::chrono::seconds(600));
  out.span = Secs(Clock::now() - first);
  out.cpu = CpuOf(station) - cpuBefore;
  ::kill(station, SIGINT);
  const int status = Wait(station);
  int holding = 0;
  const std::vector<uint8_t> want = qxtest::GetFile(image);
  for (auto& s : sims)
    if (qxtest::Slice(s->Memory(0), 0x8000, want.size()) == want) ++holding;
  out.good = all && status == 130 && holding == n;
  if (!out.good)
    std::fprintf(stderr, "%d devices: exit %d, %d holding the image\n", n, status, holding);
  return out;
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

  std::vector<double> single;
  std::vector<std::vector<double>> span(counts.size()), cpu(counts.size());
  double idle = -1;
  bool good = true;
  for (int rep = 0; rep < repeats; ++rep) {
    auto one = Paced();
    const auto s0 = Clock::now();
    const int status = Wait(Spawn({"update", image, "--port", one->SlavePath()}));
    single.push_back(Secs(Clock::now() - s0));
    good = good && status == 0;
    one.reset();
    for (size_t c = 0; c < counts.size(); ++c) {
      const Station st = Watch(counts[c], image, dir / "station", rep == 0 && c == 0);
      if (st.idle >= 0) idle = st.idle;
      good = good && st.good;
      span[c].push_back(st.span);
      cpu[c].push_back(st.cpu);
    }
  }
  const double one = Median(single);
  const double spread = Secs(kPlugSpread);
  std::printf(
      "%s\nimage %zu bytes (%zu blocks), devices paced at 115200 baud in pieces of %d "
      "characters, plugged over %.0f s; %d runs each\n",
      Qxflash(), kImageBytes, kImageBytes / 128, pieceChars, spread, repeats);
  const auto [slo, shi] = std::minmax_element(single.begin(), single.end());
  std::printf("one device's update: %.2f / %.2f / %.2f s\n", *slo, one, *shi);
  std::printf("%8s %32s %10s %28s\n", "devices", "first plug to last result, s", "ratio",
              "cpu per device, % of a core");
  for (size_t c = 0; c < counts.size(); ++c) {
    const auto [lo, hi] = std::minmax_element(span[c].begin(), span[c].end());
    std::vector<double> share;
    for (double x : cpu[c]) share.push_back(100.0 * x / counts[c] / one);
    const auto [clo, chi] = std::minmax_element(share.begin(), share.end());
    std::printf("%8d %10.2f %10.2f %10.2f %10.3f %9.2f %8.2f %8.2f\n", counts[c], *lo,
                Median(span[c]), *hi, Median(span[c]) / (one + spread), *clo, Median(share), *chi);
  }
  std::printf(
      "ratio: against one update plus the %.0f s of plugging; cpu: the station's over the "
      "span, per device, over one device's update time\n",
      spread);
  std::printf("station waiting, nothing plugged: %.3f s of cpu in %.0f s (%.3f %% of a core)\n",
              idle, Secs(kIdle), 100.0 * idle / Secs(kIdle));
  std::printf("goals: ratio at most 1.05 at 128 devices, at most 0.5 %% of a core per device\n");
  return good ? 0 : 1;
}
