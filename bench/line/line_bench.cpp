// Several analyzers at once: one qxflash update of 8 paced simulated devices, one of them
// silent, against the same update of one device, in one run. Prints the seconds of both, their
// ratio (the target is at most 1.10), the exit status (8: some failed), and qxflash's processor
// time per device as a share of one core (the target is under 2 %).
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "SimDevice.h"
#include "TestSupport.h"

namespace {
constexpr size_t kImageBytes = 32 * 1024;
constexpr int kDevices = 8;
constexpr int kSilentDevice = 3;

struct Run {
  int status = -1;
  double seconds = 0;
  double cpuSeconds = 0;  // user + system of qxflash
};

Run Qxflash(const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(QXFLASH_PATH)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", 0, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", 0, 0);
  Run r;
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawn(&pid, QXFLASH_PATH, &actions, nullptr, argv.data(), environ) != 0) return r;
  int st = 0;
  rusage use{};
  ::wait4(pid, &st, 0, &use);
  posix_spawn_file_actions_destroy(&actions);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  r.cpuSeconds = secs(use.ru_utime) + secs(use.ru_stime);
  return r;
}

std::vector<std::unique_ptr<SimDevice>> Devices(int n, int silent) {
  std::vector<std::unique_ptr<SimDevice>> sims;
  for (int i = 0; i < n; ++i) {
    SimOptions o;
    o.paced = true;
    o.silent = i == silent;
    sims.push_back(std::make_unique<SimDevice>(o));
    sims.back()->Start();
  }
  return sims;
}
}  // namespace

int main() {
  qxtest::TempDir dir;
  const std::string image = dir / "fw.sim";
  qxtest::PutFile(image, qxtest::Pattern(kImageBytes, 9));

  auto one = Devices(1, -1);
  const Run single = Qxflash({"update", image, "--port", one[0]->PortPath()});
  one.clear();

  auto eight = Devices(kDevices, kSilentDevice);
  std::vector<std::string> args{"update", image};
  for (auto& s : eight) args.insert(args.end(), {"--port", s->PortPath()});
  const Run many = Qxflash(args);
  int holding = 0;
  const std::vector<uint8_t> want = qxtest::GetFile(image);
  for (auto& s : eight)
    if (qxtest::Slice(s->Memory(0), 0x8000, want.size()) == want) ++holding;

  std::printf("image %zu bytes (%zu blocks), devices paced at 115200 baud\n", kImageBytes,
              kImageBytes / 128);
  std::printf("one device:          %6.2f s   exit %d   cpu %.3f s (%.2f %% of a core)\n",
              single.seconds, single.status, single.cpuSeconds,
              100.0 * single.cpuSeconds / single.seconds);
  std::printf(
      "%d devices, 1 silent: %6.2f s   exit %d   cpu %.3f s (%.2f %% of a core per device)\n",
      kDevices, many.seconds, many.status, many.cpuSeconds,
      100.0 * many.cpuSeconds / many.seconds / kDevices);
  std::printf("ratio %.3f (target <= 1.10); devices holding the image: %d of %d\n",
              many.seconds / single.seconds, holding, kDevices);
  return single.status == 0 && many.status == 8 && holding == kDevices - 1 ? 0 : 1;
}
