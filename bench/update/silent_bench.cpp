// A device that hangs mid-write (still plugged, silent): the time from its last answer to the
// failure qxflash reports, against the paced simulated analyzer. The write gives a block up after
// a few silent acknowledgement waits, and the read-back that follows a failed write does the same
// with its data replies; the whole must stay under 50 s.
//
// Notes (2-core CI machine, 2026-12-16): see README, "Devices that misbehave".
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "RunProgram.h"
#include "SimDevice.h"

namespace {
constexpr size_t kImageBytes = 64 * 128;
constexpr int kSilentAfterBlocks = 1 + 20;  // the protection read, then 20 blocks written
constexpr double kPromiseS = 50;
}  // namespace

int main() {
  char tmpl[] = "/tmp/qxbenchXXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::filesystem::path dir = tmpl;
  const std::string image = (dir / "fw.sim").string();
  {
    std::mt19937 gen(11);
    std::ofstream f(image, std::ios::binary);
    for (size_t i = 0; i < kImageBytes; ++i) f.put(static_cast<char>(gen()));
  }
  SimOptions o;
  o.paced = true;
  o.silentAfterBlocks = kSilentAfterBlocks;
  SimDevice sim(o);
  sim.Start();
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  Clock::time_point silentAt{};
  const ProgramResult r =
      RunProgram(QXFLASH_PATH, {"update", image, "--port", sim.PortPath()}, [&] {
        if (silentAt == Clock::time_point{} && sim.BlocksServed() >= kSilentAfterBlocks)
          silentAt = Clock::now();
        return 0;
      });
  const auto t1 = Clock::now();
  std::filesystem::remove_all(dir);
  int lines = 0;
  for (size_t at = r.out.find("no answer for "); at != std::string::npos;
       at = r.out.find("no answer for ", at + 1))
    ++lines;
  if (silentAt == Clock::time_point{} || r.status == 0) {
    std::fprintf(stderr, "the device never went silent, or the update passed (%d)\n", r.status);
    return 1;
  }
  const double whole = std::chrono::duration<double>(t1 - t0).count();
  const double fromSilent = std::chrono::duration<double>(t1 - silentAt).count();
  std::printf(
      "update %.2f s in all; silent after block %d; failure reported %.2f s after the "
      "device went silent (promise: %.0f s); %d silent waits shown; exit %d\n",
      whole, kSilentAfterBlocks - 1, fromSilent, kPromiseS, lines, r.status);
  std::printf("reason: %s", r.err.c_str());
  return fromSilent <= kPromiseS ? 0 : 2;
}
