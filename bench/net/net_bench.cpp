// Whole update of a 114,688-byte image (all of region 0) through qxflash against the paced
// simulated analyzer: on the device's own port, and through Debian's ser2net on 127.0.0.1 as
// rfc2217://, in one run, alternating. Prints the seconds of each run and the ratio network/direct.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "RunProgram.h"
#include "Ser2net.h"
#include "SimDevice.h"

namespace {
constexpr size_t kImageBytes = 0x1C000;
constexpr int kRounds = 2;  // each way

double RunOnce(const std::string& image, bool network) {
  SimOptions o;
  o.paced = true;
  SimDevice sim(o);
  sim.Start();
  std::unique_ptr<Ser2net> server;
  std::string port = sim.PortPath();
  if (network) {
    server = std::make_unique<Ser2net>(sim.SlavePath());
    if (!server->Running()) {
      std::fprintf(stderr, "ser2net did not start: %s\n", server->Log().c_str());
      return -1;
    }
    port = server->Url();
  }
  auto t0 = std::chrono::steady_clock::now();
  ProgramResult r = RunProgram(QXFLASH_PATH, {"update", image, "--port", port});
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (r.status != 0) {
    std::fprintf(stderr, "update over %s failed (%d): %s\n", port.c_str(), r.status, r.err.c_str());
    return -1;
  }
  return s;
}
}  // namespace

int main() {
  if (Ser2net::Program().empty()) {
    std::fprintf(stderr, "ser2net is not installed (scripts/install-deps adds it)\n");
    return 1;
  }
  char tmpl[] = "/tmp/qxbenchXXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  std::filesystem::path dir = tmpl;
  std::string image = (dir / "full.sim").string();
  {
    std::mt19937 gen(7);
    std::ofstream f(image, std::ios::binary);
    for (size_t i = 0; i < kImageBytes; ++i) f.put(static_cast<char>(gen()));
  }
  std::printf("image %zu bytes; whole qxflash update, paced device\n", kImageBytes);
  std::printf("%-6s %12s %12s %8s\n", "round", "direct s", "rfc2217 s", "ratio");
  double direct = 0, net = 0;
  for (int round = 1; round <= kRounds; ++round) {
    const double d = RunOnce(image, false);
    const double n = RunOnce(image, true);
    if (d < 0 || n < 0) return 1;
    direct += d;
    net += n;
    std::printf("%-6d %12.2f %12.2f %8.3f\n", round, d, n, n / d);
    std::fflush(stdout);
  }
  std::printf("%-6s %12.2f %12.2f %8.3f\n", "all", direct, net, net / direct);
  std::filesystem::remove_all(dir);
  return 0;
}
