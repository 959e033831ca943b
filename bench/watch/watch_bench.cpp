// The station on a production line: qxflash watch while 8 paced simulated devices are plugged
// in 2 s apart (links appearing in a folder the station watches). Prints the time from the first
// plug to the last result against one device's update plus the spread of the plugs (the target
// is at most 1.10 of it), and the station's processor time while it waits with nothing plugged.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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
constexpr int kDevices = 8;
constexpr auto kPlugGap = std::chrono::seconds(2);
constexpr auto kIdle = std::chrono::seconds(10);

double Secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// quiet: its output goes nowhere (the station's lines would mix with the figures).
pid_t Spawn(const std::vector<std::string>& args, bool quiet = true) {
  std::vector<char*> argv{const_cast<char*>(QXFLASH_PATH)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  if (posix_spawn(&pid, QXFLASH_PATH, &actions, nullptr, argv.data(), environ) != 0) pid = -1;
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

std::unique_ptr<SimDevice> Paced() {
  SimOptions o;
  o.paced = true;
  auto sim = std::make_unique<SimDevice>(o);
  sim->Start();
  return sim;
}
}  // namespace

int main() {
  qxtest::TempDir dir;
  const std::string image = dir / "fw.sim";
  qxtest::PutFile(image, qxtest::Pattern(kImageBytes, 9));
  const std::string dev = dir / "dev";
  std::filesystem::create_directories(dev);

  auto one = Paced();
  const auto s0 = Clock::now();
  const int singleStatus = Wait(Spawn({"update", image, "--port", one->SlavePath()}));
  const double single = Secs(Clock::now() - s0);
  one.reset();

  std::vector<std::unique_ptr<SimDevice>> sims;
  for (int i = 0; i < kDevices; ++i) sims.push_back(Paced());
  const std::string record = dir / "record.jsonl";
  const pid_t station = Spawn({"watch", image, "--dev-root", dev, "--record", record, "--station",
                               "bench", "--tag", "lot=bench"});
  std::this_thread::sleep_for(std::chrono::seconds(1));  // its start
  const double cpuBefore = CpuOf(station);
  std::this_thread::sleep_for(kIdle);
  const double idleCpu = CpuOf(station) - cpuBefore;

  const auto first = Clock::now();
  for (int i = 0; i < kDevices; ++i) {
    std::this_thread::sleep_until(first + i * kPlugGap);
    std::filesystem::create_symlink(sims[i]->SlavePath(),
                                    std::filesystem::path(dev) / ("ttyACM" + std::to_string(i)));
  }
  const bool all =
      qxtest::WaitUntil([&] { return Lines(record) >= kDevices; }, std::chrono::seconds(600));
  const double span = Secs(Clock::now() - first);
  const double busyCpu = CpuOf(station);
  ::kill(station, SIGINT);
  const int stationStatus = Wait(station);
  int holding = 0;
  const std::vector<uint8_t> want = qxtest::GetFile(image);
  for (auto& s : sims)
    if (qxtest::Slice(s->Memory(0), 0x8000, want.size()) == want) ++holding;

  const double spread = Secs(kPlugGap) * (kDevices - 1);
  std::printf("image %zu bytes (%zu blocks), devices paced at 115200 baud\n", kImageBytes,
              kImageBytes / 128);
  std::printf("one device's update:               %6.2f s (exit %d)\n", single, singleStatus);
  std::printf("%d devices plugged %.0f s apart: first plug to last result %6.2f s\n", kDevices,
              Secs(kPlugGap), span);
  std::printf("against update + plug spread %.2f s: ratio %.3f (target <= 1.10)\n", single + spread,
              span / (single + spread));
  std::printf("station waiting, nothing plugged: %.3f s of cpu in %.0f s (%.3f %% of a core)\n",
              idleCpu, Secs(kIdle), 100.0 * idleCpu / Secs(kIdle));
  std::printf(
      "station's cpu up to the last result: %.2f s; exit %d after Ctrl-C; devices "
      "holding the image: %d of %d\n",
      busyCpu, stationStatus, holding, kDevices);
  // The shift's figures as a line would read them: the run check's seconds among the phases.
  std::printf("qxflash report of the station's record:\n");
  std::fflush(stdout);
  const int reportStatus = Wait(Spawn({"report", record}, false));
  return all && singleStatus == 0 && stationStatus == 130 && holding == kDevices &&
                 reportStatus == 0
             ? 0
             : 1;
}
