// Whole update of a 114,688-byte image (all of region 0) through qxflash against the paced
// simulated analyzer. Prints seconds, the wire time of the characters at 115200 baud (10 bits a
// character), and the ratio, with and without the fixed pauses of the handshake, the sequence and
// the close.
//
// Notes. The reply waits once slept 10 ms blind between looks at the port; measured side by side
// in one run on the 2-core CI machine (2026-12-16), same image, same paced device:
//   blind 10 ms polls   69.59 s   ratio 1.611 (whole)   1.480 (without the fixed pauses)
//   waits on input      59.89 s   ratio 1.387 (whole)   1.256 (without the fixed pauses)
// The blind mode left the product; the waits now wake as soon as input arrives.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "RunProgram.h"
#include "SimDevice.h"

namespace {
constexpr size_t kImageBytes = 0x1C000;
constexpr int kBlocks = kImageBytes / 128;
constexpr double kBaud = 115200.0;
constexpr int kBitsPerChar = 10;
// Characters of one block each way: data frame 273 + acknowledgement 9; request 15 + reply 258.
constexpr int kWriteBlockChars = 273 + 9;
constexpr int kReadBlockChars = 15 + 258;
// Protection read, run request, boot probe and its reply (the 3,000,000 baud lines are negligible).
constexpr int kOtherChars = (15 + 258) + 15 + (15 + 15);
// Pauses the device needs: handshake 100+200+100+400+150+150, link open 1200, protection 150,
// after the write 500, before the close 1200, close 500+1000.
constexpr double kFixedPausesS = 1.1 + 1.2 + 0.15 + 0.5 + 1.2 + 1.5;

double WireSeconds() {
  const double chars = kBlocks * double(kWriteBlockChars + kReadBlockChars) + kOtherChars;
  return chars * kBitsPerChar / kBaud;
}

double RunOnce(const std::string& image) {
  SimOptions o;
  o.paced = true;
  SimDevice sim(o);
  sim.Start();
  auto t0 = std::chrono::steady_clock::now();
  ProgramResult r = RunProgram(QXFLASH_PATH, {"update", image, "--port", sim.PortPath()});
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (r.status != 0) {
    std::fprintf(stderr, "update failed (%d): %s\n", r.status, r.err.c_str());
    return -1;
  }
  return s;
}
}  // namespace

int main() {
  char tmpl[] = "/tmp/qxbenchXXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  std::filesystem::path dir = tmpl;
  std::string image = (dir / "full.sim").string();
  {
    std::mt19937 gen(7);
    std::ofstream f(image, std::ios::binary);
    for (size_t i = 0; i < kImageBytes; ++i) f.put(static_cast<char>(gen()));
  }
  const double wire = WireSeconds();
  std::printf("image %zu bytes, %d blocks each way; wire time %.2f s; fixed pauses %.2f s\n",
              kImageBytes, kBlocks, wire, kFixedPausesS);
  std::printf("%9s %14s %18s\n", "seconds", "ratio (whole)", "ratio (no pauses)");
  const double s = RunOnce(image);
  if (s < 0) return 1;
  std::printf("%9.2f %14.3f %18.3f\n", s, s / wire, (s - kFixedPausesS) / wire);
  std::filesystem::remove_all(dir);
  return 0;
}
