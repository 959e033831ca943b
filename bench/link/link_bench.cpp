// Link worker speed against the simulated device paced at the wire time of 115200 baud:
// a whole region 0 of target 0 written and read back, and the idle worker's CPU time.
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "SimDevice.h"
#include "arm_usb.h"
#include "waits.h"

using enum TJobCode;
using enum TStartAnswer;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kBaud = 115200.0;
// At 10 bits a character the line carries 11520 characters a second.
constexpr double kBitsPerChar = 10.0;
constexpr int kAckChars = 9;  // the simulated device answers "02 O.K." CR LF
constexpr int kIdleSeconds = 5;
constexpr auto kJobLimit = std::chrono::minutes(5);

// Notes the worker thread's CPU clock as it starts.
class TimedWorker : public Tarm_SER {
 public:
  // The thread runs this class's Execute and writes its members, so it has to end here, before
  // they are destroyed; the base destructor would come too late.
  ~TimedWorker() override { TerminateAndWait(); }
  // Set after cpu is written: whoever sees true may read cpu.
  std::atomic<bool> ready{false};
  clockid_t cpu{};

 protected:
  void Execute() override {
    // Has to run on the worker thread itself, because pthread_self names the calling thread.
    pthread_getcpuclockid(pthread_self(), &cpu);
    ready = true;
    Tarm_SER::Execute();
  }
};

double Seconds(clockid_t id) {
  timespec t{};
  clock_gettime(id, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

// User plus system time of all threads, the simulated device's included, as it runs in this
// process.
double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec +
         u.ru_stime.tv_usec / 1e6;
}

// False when the job outlasts kJobLimit. Idle only means that the job has ended, not that it went
// well: Error() tells that. Polling adds up to about 5 ms to the measured time.
bool WaitIdle(Tarm_SER& w) {
  const auto end = Clock::now() + kJobLimit;
  while (w.Job() != jobIdle) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The ratio compares the measured time with the bare wire time: 11520 characters need 1 s, so a
// job that took 1.1 s for them shows 1.10.
void Report(const char* what, double seconds, long chars, int blocks, bool error) {
  const double wire = chars * kBitsPerChar / kBaud;
  std::printf("%-6s %4d blocks%s  %7.2f s  wire %6.2f s (%ld chars)  ratio %.2f\n", what, blocks,
              error ? " (errors)" : "", seconds, wire, chars, seconds / wire);
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("qxlink-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const TRegion region = kTarget0Regions[0];
  std::vector<char> image(region.Bytes());
  // A fixed seed, so that every run of the bench writes the same image.
  std::mt19937 gen(42);
  for (char& c : image) c = static_cast<char>(gen());
  const fs::path imagePath = dir / "image.sim";
  std::ofstream(imagePath, std::ios::binary).write(image.data(), static_cast<long>(image.size()));

  SimOptions o;
  // Starts the device in its bootloader, so the jobs can begin without a handshake first.
  o.startInBoot = true;
  o.paced = true;
  SimDevice sim(o);
  sim.Start();
  TimedWorker w;
  // The name is set before the thread starts, and the loop below waits for the open port, so that
  // opening it is not part of the write time.
  w.SetPortName(sim.PortPath());
  w.Start();
  while (!w.ready || !w.PortOpen()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  int rc = 0;
  w.SetFileName(imagePath.string());
  int32_t size = 0;
  auto t0 = Clock::now();
  if (w.BeginWrite0(0, size) != startOK || !WaitIdle(w)) return 1;
  const double writeSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const int blocks = w.Blocks();
  // Each block costs one data frame out and one acknowledgement back.
  Report("write", writeSeconds, blocks * (DataFrameChars(kBlockBytes) + kAckChars), blocks,
         w.Error());

  // A second name keeps the read from overwriting the image it is compared with.
  w.SetFileName((dir / "back.b79").string());
  t0 = Clock::now();
  if (w.BeginRead0(0, size) != startOK || !WaitIdle(w)) return 1;
  const double readSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
  Report("read", readSeconds, w.Blocks() * (kRequestFrameChars + kDataReplyChars), w.Blocks(),
         w.Error());

  std::ifstream back(w.FileName(), std::ios::binary);
  const std::vector<char> got{std::istreambuf_iterator<char>(back), {}};
  // Compares length as well as content, so a short read-back also fails.
  if (got != image) {
    std::printf("read-back differs from the image\n");
    rc = 1;
  }

  // Both clocks are read before the sleep and subtracted afterwards, which leaves out the CPU time
  // of the two jobs.
  const double thread0 = Seconds(w.cpu), process0 = ProcessCpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(kIdleSeconds));
  std::printf("idle   %d s: worker thread CPU %.2f ms, whole process (with the device) %.2f ms\n",
              kIdleSeconds, (Seconds(w.cpu) - thread0) * 1e3,
              (ProcessCpuSeconds() - process0) * 1e3);

  // The worker lets go of the port before the device behind it stops.
  w.ClosePort();
  sim.Stop();
  fs::remove_all(dir);
  return rc;
}
