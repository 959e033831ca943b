// Whole update of a 114,688-byte image (all of region 0) through qxflash against the paced
// simulated analyzer, 3 runs. Prints the seconds (min, median, max) against the wire time of the
// characters at 115200 baud (10 bits a character), and the write and the read-back in ms a
// block, from the record's phases, beside the fastest host the link's rules allow (fast_host.c:
// waits that wake on input, the 10 ms hold of an acknowledgement, the 258-character reply)
// against the same paced device. The goal: qxflash within 2 % of that host a block, both ways.
// Arguments (optional): the image's bytes (a multiple of 128) and the runs. QXFLASH_BIN names
// another qxflash to measure.
//
// Notes. The reply waits once slept 10 ms blind between looks at the port; measured side by side
// in one run on the 2-core CI machine (2026-12-16), same image, same paced device:
//   blind 10 ms polls   69.59 s   ratio 1.611 (whole)   1.480 (without the fixed pauses)
//   waits on input      59.89 s   ratio 1.387 (whole)   1.256 (without the fixed pauses)
// The blind mode left the product; the waits now wake as soon as input arrives.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "RunProgram.h"
#include "SimDevice.h"

namespace {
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
constexpr double kAfterWriteS = 0.5;  // in the record's write phase

const char* Qxflash() {
  const char* other = ::getenv("QXFLASH_BIN");
  return other && *other ? other : QXFLASH_PATH;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A number after "key": in the record's line.
double Field(const std::string& line, const std::string& key) {
  const size_t at = line.find("\"" + key + "\":");
  return at == std::string::npos ? -1 : std::strtod(line.c_str() + at + key.size() + 3, nullptr);
}

struct Update {
  double seconds = -1, writeMs = 0, readMs = 0;
};

Update RunOnce(const std::string& image, const std::string& record, int blocks) {
  std::filesystem::remove(record);
  SimOptions o;
  o.paced = true;
  SimDevice sim(o);
  sim.Start();
  auto t0 = std::chrono::steady_clock::now();
  ProgramResult r =
      RunProgram(Qxflash(), {"update", image, "--port", sim.PortPath(), "--record", record});
  Update u;
  if (r.status != 0) {
    std::fprintf(stderr, "update failed (%d): %s\n", r.status, r.err.c_str());
    return u;
  }
  u.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::ifstream in(record);
  std::string line;
  std::getline(in, line);
  u.writeMs = (Field(line, "write") - kAfterWriteS) * 1000.0 / blocks;
  u.readMs = Field(line, "read_back") * 1000.0 / blocks;
  return u;
}

bool FastHost(int blocks, double& writeMs, double& readMs) {
  SimOptions o;
  o.paced = true;
  o.startInBoot = true;
  SimDevice sim(o);
  sim.Start();
  ProgramResult r = RunProgram(FAST_HOST_PATH, {sim.PortPath(), std::to_string(blocks)});
  std::istringstream out(r.out);
  return r.status == 0 && (out >> writeMs >> readMs);
}

void Row(const char* what, std::vector<double> v, double against) {
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  std::printf("%-22s %8.3f %8.3f %8.3f", what, *lo, Median(v), *hi);
  if (against > 0) std::printf("   %+6.2f %%", 100.0 * (Median(v) / against - 1));
  std::printf("\n");
}
}  // namespace

int main(int argc, char** argv) {
  size_t imageBytes = 0x1C000;
  int runs = 3;
  if (argc > 1) imageBytes = std::strtoul(argv[1], nullptr, 0) / 128 * 128;
  if (argc > 2) runs = std::max(1, std::atoi(argv[2]));
  const int blocks = static_cast<int>(imageBytes / 128);
  char tmpl[] = "/tmp/qxbenchXXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  std::filesystem::path dir = tmpl;
  std::string image = (dir / "full.sim").string();
  {
    std::mt19937 gen(7);
    std::ofstream f(image, std::ios::binary);
    for (size_t i = 0; i < imageBytes; ++i) f.put(static_cast<char>(gen()));
  }
  const double wire =
      (blocks * double(kWriteBlockChars + kReadBlockChars) + kOtherChars) * kBitsPerChar / kBaud;
  std::vector<double> secs, write, read, hostWrite, hostRead;
  for (int i = 0; i < runs; ++i) {
    const Update u = RunOnce(image, (dir / "record.jsonl").string(), blocks);
    if (u.seconds < 0) return 1;
    secs.push_back(u.seconds);
    write.push_back(u.writeMs);
    read.push_back(u.readMs);
    double w = 0, r = 0;
    if (!FastHost(blocks, w, r)) {
      std::fprintf(stderr, "the fast host failed\n");
      return 1;
    }
    hostWrite.push_back(w);
    hostRead.push_back(r);
  }
  std::printf(
      "%s\nimage %zu bytes, %d blocks each way; wire time %.2f s; fixed pauses %.2f s; "
      "%d runs\n",
      Qxflash(), imageBytes, blocks, wire, kFixedPausesS, runs);
  std::printf("%-22s %8s %8s %8s   %s\n", "", "min", "median", "max", "against the host");
  Row("update, s", secs, 0);
  std::printf("ratio to the wire time %.3f (whole), %.3f (without the fixed pauses)\n",
              Median(secs) / wire, (Median(secs) - kFixedPausesS) / wire);
  Row("host write, ms/block", hostWrite, 0);
  Row("write, ms/block", write, Median(hostWrite));
  Row("host read, ms/block", hostRead, 0);
  Row("read, ms/block", read, Median(hostRead));
  std::printf("goal: write and read within 2 %% of the host a block\n");
  std::filesystem::remove_all(dir);
  return 0;
}
