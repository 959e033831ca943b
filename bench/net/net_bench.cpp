// First the times the handshake and the link worker feel, on the device's own port and through
// Debian's ser2net on 127.0.0.1 as rfc2217:// (config as in the README): opening the port, a
// status request until its reply is whole, a read request until its 258 characters are there,
// closing. Then a whole update of a 114,688-byte image (all of region 0) through qxflash against
// the paced simulated analyzer, both ways, alternating, in one run: seconds and ratio.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "RunProgram.h"
#include "Ser2net.h"
#include "SimDevice.h"
#include "serial/CommInt.h"

namespace {
constexpr size_t kImageBytes = 0x1C000;
constexpr int kRounds = 2;  // each way

constexpr int kRequests = 50;          // of each kind, averaged
constexpr int kReplyLimitMs = 2000;    // a reply that takes longer counts as lost
constexpr int kStatusReplyChars = 23;  // "CAN-ANALYZER VER 2.10" CR LF
constexpr int kBootJumpMs = 100;       // the firmware's jump into its bootloader
using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Average ms from the request's write until `whole` characters are waiting; -1 when one is lost.
double RequestMs(TComm& comm, const std::string& request, int whole) {
  double sum = 0;
  for (int i = 0; i < kRequests; ++i) {
    comm.PurgeOut();
    comm.PurgeIn();
    const auto t0 = Clock::now();
    comm.Write(request.data(), static_cast<int>(request.size()));
    int waiting = 0;
    while ((waiting = comm.InQueCount()) < whole) {
      if (waiting < 0 || MsSince(t0) > kReplyLimitMs) return -1;
      comm.WaitForInput(kReplyLimitMs, waiting);
    }
    sum += MsSince(t0);
    char buf[400];
    comm.Read(buf, sizeof buf);
  }
  return sum / kRequests;
}

struct TLatency {
  double openMs = 0, statusMs = 0, readMs = 0, closeMs = 0;
};

// The status line at 3,000,000 baud, then a read block at 115200 baud from the bootloader.
bool Latencies(bool network, TLatency& l) {
  SimOptions o;
  o.paced = true;
  SimDevice sim(o);
  sim.Start();
  std::unique_ptr<Ser2net> server;
  std::string port = sim.SlavePath();
  if (network) {
    server = std::make_unique<Ser2net>(sim.SlavePath());
    if (!server->Running()) return false;
    port = server->Url();
  }
  TComm comm;
  comm.DeviceName = port;
  comm.BaudRate = br3000000;
  auto t = Clock::now();
  comm.Open();
  l.openMs = MsSince(t);
  const std::string status = "READSTATUS\r\n";
  l.statusMs = RequestMs(comm, status, kStatusReplyChars);
  comm.Write("GO_TO_BOOT\r\n", 12);
  std::this_thread::sleep_for(std::chrono::milliseconds(kBootJumpMs));
  comm.Close();
  comm.BaudRate = br115200;
  comm.Open();
  l.readMs = RequestMs(comm, "00024000030080\r", 258);
  t = Clock::now();
  comm.Close();
  l.closeMs = MsSince(t);
  return l.statusMs > 0 && l.readMs > 0;
}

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
  std::printf("paced device, means of %d requests (ms)\n", kRequests);
  std::printf("%-8s %8s %16s %16s %8s\n", "port", "open", "status reply", "read reply 258",
              "close");
  for (bool network : {false, true}) {
    TLatency l;
    if (!Latencies(network, l)) {
      std::fprintf(stderr, "a reply was lost (%s)\n", network ? "rfc2217" : "direct");
      return 1;
    }
    std::printf("%-8s %8.2f %16.2f %16.2f %8.2f\n", network ? "rfc2217" : "direct", l.openMs,
                l.statusMs, l.readMs, l.closeMs);
  }
  std::printf("\nimage %zu bytes; whole qxflash update, paced device\n", kImageBytes);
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
