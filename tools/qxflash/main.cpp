// qxflash: updates the analyzer's firmware from the command line, with the same handshake, link
// and sequence as the window, and runs the window's single jobs: read a region into a file, write
// a file into a region, erase target 1. Exit status 0 only when the image was written and
// verified, or the job ran over its whole range.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "CommInt.h"
#include "Handshake.h"
#include "PortProbe.h"
#include "QxVersion.h"
#include "Sleep.h"
#include "Terminal.h"
#include "UpdateSequence.h"
#include "arm_usb.h"

namespace {
enum Exit {
  kExitOk = 0,
  kExitUsage = 1,
  kExitImage = 2,      // the firmware file cannot be used
  kExitPort = 3,       // the port cannot be opened or failed
  kExitNotInBoot = 4,  // no bootloader answered
  kExitProtected = 5,  // the protection word forbids the update
  kExitVerify = 6,     // the device does not hold the image
  kExitJob = 7,        // a single job did not run to its end
  kExitInterrupted = 130,
};

constexpr int kJobPollMs = 10;

volatile std::sig_atomic_t gInterrupted = 0;
void OnSignal(int) { gInterrupted = 1; }

const char kUsage[] =
    "usage: qxflash update FIRMWARE --port PORT [--retries N]\n"
    "       qxflash read --target T --region R FILE --port PORT\n"
    "       qxflash write --target T --region R FILE --port PORT\n"
    "       qxflash erase --port PORT\n"
    "       qxflash list\n"
    "       qxflash --help\n"
    "\n"
    "  update   bring the analyzer into its bootloader, write FIRMWARE (a .sim image) into it,\n"
    "           read it back, compare, and start the new firmware\n"
    "  read     read a whole memory region of the device into FILE (raw bytes, replaced)\n"
    "  write    write FILE into a memory region from its first address\n"
    "  erase    erase target 1\n"
    "  list     print the serial ports found (names for --port)\n"
    "  --port   the port as listed (ttyACM0) or a device path\n"
    "  --retries N  run the sequence up to N more times when it fails (default 0)\n"
    "  --target T --region R  target 0: region 0 0x08000-0x23FFF (the firmware),\n"
    "           1 0x24000-0x27FFF, 2 0x28000-0x3BFFF; target 1: region 0 0x00000-0x0FFFF,\n"
    "           1 0x10000-0x1FFFF\n"
    "\n"
    "read, write and erase check the protection word first and leave the device in its\n"
    "bootloader; Ctrl-C stops the running job and closes its file.\n"
    "\n"
    "Exit status: 0 done (update: written and verified); 1 usage; 2 file unusable; 3 port\n"
    "failure; 4 no bootloader answered; 5 device protected; 6 verification failed; 7 the job\n"
    "did not run to its end; 130 interrupted.\n";

std::string PortHint(const ECommError& e) {
  std::string text = e.what();
  if (e.kind() == ECommError::Kind::NoSuchPort) text += " (qxflash list shows the ports)";
  return text;
}

// Waits until the worker is idle, showing the job's percentage under the name what (none when
// empty). Ctrl-C ends the job at once (AbortJob closes its file); answers false then.
bool FollowToEnd(Tarm_SER& worker, Terminal& term, const std::string& what) {
  auto show = [&] {
    if (!what.empty()) term.Progress(what, JobPercent(worker));
  };
  while (worker.FJob.load() != jobIdle) {
    if (gInterrupted) {
      worker.AbortJob();
      term.EndProgress();
      return false;
    }
    show();
    plat::Sleep(kJobPollMs);
  }
  show();
  term.EndProgress();
  return true;
}

// Follows the worker's jobs on the terminal; Ctrl-C ends the running job cleanly.
class CliHost : public UpdateHost {
 public:
  CliHost(Tarm_SER& worker, Terminal& term) : worker_(worker), term_(term) {}
  void Log(const std::string& line) override {
    term_.Line(line);
    if (line == "Write in progress...") what_ = "write";
    if (line == "Read in progress...") what_ = "read";
  }
  bool CheckProtection() override { return ::CheckProtection(worker_); }
  void FollowJob() override { following_ = true; }
  void WaitForJob() override {
    if (!following_) return;
    FollowToEnd(worker_, term_, what_);
    following_ = false;
  }
  void ResetProgress() override {}
  bool Cancelled() override { return gInterrupted != 0; }

 private:
  Tarm_SER& worker_;
  Terminal& term_;
  bool following_ = false;
  std::string what_ = "job";
};

// A plain reason before the device is touched, rather than a failed comparison after it.
bool ImageUsable(const std::string& path, Terminal& term) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    term.Reason("firmware file not found: " + path);
    return false;
  }
  if (!fs::is_regular_file(path, ec)) {
    term.Reason("not a firmware file (a directory or device?): " + path);
    return false;
  }
  uintmax_t size = fs::file_size(path, ec);
  if (ec || size == 0) {
    term.Reason("firmware file is empty: " + path);
    return false;
  }
  if (size > kTarget0Regions[0].Bytes()) {
    term.Reason("firmware file is too large (" + std::to_string(size) + " bytes; region 0 holds " +
                std::to_string(kTarget0Regions[0].Bytes()) + "): " + path);
    return false;
  }
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    term.Reason("cannot read the firmware file (" + std::string(std::strerror(errno)) +
                "): " + path);
    return false;
  }
  std::fclose(f);
  return true;
}

// Why the worker could not open its port: try it once more ourselves for the system's answer.
std::string LinkOpenReason(const std::string& port) {
  TComm probe;
  probe.DeviceName = DevicePath(port);
  try {
    probe.Open();
  } catch (const ECommError& e) {
    return PortHint(e);
  }
  return "the bootloader link could not open " + port +
         ": unplug the device, plug it in again and retry";
}

// The handshake (status, boot order, boot probe; a device already in its bootloader skips the
// first two) and the start of the link worker in ArmSer. Answers kExitOk with the link up, or
// the exit status of the failure with its reason printed and no link.
int OpenLink(const std::string& port, Terminal& term) {
  TComm comm;
  bool inBoot = false;
  try {
    inBoot = BringIntoBoot(comm, port);
  } catch (const ECommError& e) {
    term.Line("Error when try to open the COM Port.");
    term.Reason(PortHint(e));
    return kExitPort;
  }
  if (!inBoot) {
    term.Line("Error Hardware not in BOOT");
    term.Reason("no bootloader answered on " + port +
                ": check that this is the analyzer's port, power-cycle the device and try again");
    return kExitNotInBoot;
  }
  if (!StartLink(port)) {
    CloseLink();
    term.Reason(LinkOpenReason(port));
    return kExitPort;
  }
  term.Line("Initialized");
  if (gInterrupted) {
    CloseLink();
    term.Reason("interrupted: nothing was sent to the device's memory");
    return kExitInterrupted;
  }
  return kExitOk;
}

std::string Hex(uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*X", digits, static_cast<unsigned>(value));
  return text;
}

std::string ProtectionReason(int32_t word, const std::string& what) {
  return "the device's protection word (" + Hex(static_cast<uint32_t>(word), 8) +
         ") does not allow " + what + ": the device is protected or did not answer in time";
}

int Update(const std::string& image, const std::string& port, int retries) {
  Terminal term;
  if (!ImageUsable(image, term)) return kExitImage;
  if (int failed = OpenLink(port, term); failed != kExitOk) return failed;

  CliHost host(*ArmSer, term);
  for (int attempt = 1;; ++attempt) {
    if (attempt > 1)
      term.Line("Attempt " + std::to_string(attempt) + " of " + std::to_string(retries + 1));
    RunEnd end = RunUpdateSteps(*ArmSer, image, host);
    switch (end) {
      case RunEnd::Verified:
        ArmSer->BeginRun();
        plat::Sleep(kRunBeforeCloseMs);
        CloseLink();
        term.Line("Closed");
        return kExitOk;
      case RunEnd::ProtectionFailed: {
        const int32_t word = ArmSer->FProtectWord.load();
        CloseLink();
        term.Reason(ProtectionReason(word, "an update"));
        return kExitProtected;
      }
      case RunEnd::Cancelled:
        CloseLink();
        term.Reason("interrupted: the running job was stopped and the link closed");
        return kExitInterrupted;
      case RunEnd::Failed:
        if (attempt <= retries) continue;
        plat::Sleep(kRunBeforeCloseMs);
        CloseLink();
        term.Reason(
            "the device does not hold the image after writing (read-back differs): "
            "check the cable and run the update again");
        return kExitVerify;
    }
  }
}

// ---- single jobs ----

enum class Job { Read, Write, Erase };

struct JobArgs {
  std::string port;
  std::string file;
  int target = -1;
  int region = -1;
};

const char* Noun(Job job) {
  return job == Job::Read ? "read" : job == Job::Write ? "write" : "erase";
}

std::string Blocks(uint32_t n) { return std::to_string(n) + (n == 1 ? " block" : " blocks"); }

uintmax_t SizeOf(const std::string& path) {
  std::error_code ec;
  const uintmax_t n = std::filesystem::file_size(path, ec);
  return ec ? 0 : n;
}

// A plain reason before the device is touched: the file a write sends, or the place a read
// writes to.
bool JobFileUsable(Job job, const std::string& path, const TRegion& r, Terminal& term) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (job == Job::Read) {
    const fs::path folder = fs::path(path).parent_path();
    if (fs::is_directory(path, ec)) {
      term.Reason("FILE is a folder, not a file name: " + path);
      return false;
    }
    if (!folder.empty() && !fs::is_directory(folder, ec)) {
      term.Reason("the folder for FILE does not exist: " + folder.string());
      return false;
    }
    return true;
  }
  if (!fs::is_regular_file(path, ec)) {
    term.Reason("file not found (or not a plain file): " + path);
    return false;
  }
  const uintmax_t size = SizeOf(path);
  if (size == 0) {
    term.Reason("the file is empty: " + path);
    return false;
  }
  if (size > r.Bytes()) {
    term.Reason("the file is too large (" + std::to_string(size) + " bytes; the region holds " +
                std::to_string(r.Bytes()) + "): " + path);
    return false;
  }
  return true;
}

int32_t StartJob(Tarm_SER& worker, Job job, const JobArgs& a) {
  const auto region = static_cast<uint8_t>(a.region);
  int32_t size = 0;
  worker.FFileName = a.file;
  switch (job) {
    case Job::Read:
      return a.target == 0 ? worker.BeginRead0(region, 0) : worker.BeginRead1(region, 0);
    case Job::Write:
      return a.target == 0 ? worker.BeginWrite0(region, size) : worker.BeginWrite1(region, size);
    case Job::Erase:
      return worker.BeginErase1();
  }
  return startBusy;
}

// What a finished job left, taken before CloseLink frees the worker.
struct JobEnd {
  bool whole;       // not interrupted
  bool error;       // FError
  uint32_t done;    // bytes from the first address up to the next block
  uint32_t span;    // bytes of the job, rounded up to whole blocks
  uint32_t blocks;  // good blocks
  uint32_t cur;
};

// The one line that ends the job: what was done, or why it is not done. Answers the exit status.
int ReportJob(Job job, const JobArgs& a, const JobEnd& e, Terminal& term) {
  const std::string of = " of " + Blocks(e.span / kBlockBytes);
  if (!e.whole) {
    if (job == Job::Read)
      term.Reason("interrupted: " + a.file + " holds the first " + std::to_string(SizeOf(a.file)) +
                  " bytes read so far");
    else if (job == Job::Write)
      term.Reason("interrupted after " + std::to_string(e.blocks) + of +
                  ": the region is only partly written; run the write again");
    else
      term.Reason("interrupted: the erase may not have finished; run it again");
    return kExitInterrupted;
  }
  // A job that gave up on a block ends before its last address; the erase has one step.
  const bool ranToEnd = job == Job::Erase ? !e.error : e.done >= e.span;
  if (!ranToEnd) {
    if (job == Job::Erase)
      term.Reason("the device did not acknowledge the erase: check the cable and run it again");
    else
      term.Reason("the device stopped answering at " + Hex(e.cur, 5) + " after " +
                  std::to_string(e.blocks) + of + ": check the cable and run the " + Noun(job) +
                  " again" + (job == Job::Read ? " (" + a.file + " is incomplete)" : ""));
    return kExitJob;
  }
  if (job == Job::Read && SizeOf(a.file) != e.done) {
    term.Reason("the device answered every block but " + a.file +
                " could not be written whole: make room on the disk and run the read again");
    return kExitImage;
  }
  if (job == Job::Read)
    term.Line("Read done: " + Blocks(e.blocks) + " (" + std::to_string(e.done) + " bytes) in " +
              a.file);
  else if (job == Job::Write)
    term.Line("Write done: " + Blocks(e.blocks) + " acknowledged by the device");
  else
    term.Line("Erase done: acknowledged by the device");
  return kExitOk;
}

// One job of the link worker, as the window's service commands run it: handshake and link,
// protection check, start, progress. The device stays in its bootloader afterwards.
int RunJob(Job job, const JobArgs& a) {
  Terminal term;
  const TRegion* r = FindRegion(a.target, static_cast<uint8_t>(a.region));
  if (job != Job::Erase && !JobFileUsable(job, a.file, *r, term)) return kExitImage;
  if (int failed = OpenLink(a.port, term); failed != kExitOk) return failed;

  Tarm_SER& worker = *ArmSer;
  if (!CheckProtection(worker)) {
    const int32_t word = worker.FProtectWord.load();
    CloseLink();
    term.Reason(ProtectionReason(word, std::string("the ") + Noun(job)));
    return kExitProtected;
  }
  const int32_t answer = StartJob(worker, job, a);
  if (answer != startOK) {
    CloseLink();
    if (answer == startNoFile) {
      term.Reason(
          (job == Job::Read ? "cannot create " : "cannot open ") + a.file +
          (job == Job::Read ? ": check that you may write there" : ": check that you may read it"));
      return kExitImage;
    }
    term.Reason(std::string("the link refused the ") + Noun(job) + " (answer " +
                std::to_string(answer) + "): run it again");
    return kExitJob;
  }

  if (job == Job::Erase)
    term.Line("Erasing target 1...");
  else
    term.Line(std::string(job == Job::Read ? "Reading" : "Writing") + " target " +
              std::to_string(a.target) + " region " + std::to_string(a.region) + " (" +
              Hex(r->first, 5) + " to " + Hex(r->last, 5) +
              (job == Job::Read ? ") into " : ") from ") + a.file);
  JobEnd e{};
  e.whole = FollowToEnd(worker, term, job == Job::Erase ? "" : Noun(job));  // one step
  const uint32_t start = worker.FStartAddr.load();
  e.cur = worker.FCurAddr.load();
  e.done = e.cur - start;
  e.span = (worker.FEndAddr.load() - start) / kBlockBytes * kBlockBytes + kBlockBytes;
  e.blocks = static_cast<uint32_t>(worker.FBlocks.load());
  e.error = worker.FError.load();
  CloseLink();
  const int status = ReportJob(job, a, e, term);
  if (status == kExitOk) term.Line("Closed");
  return status;
}

// --target T --region R FILE --port PORT, in any order; erase takes --port only.
bool ParseJobArgs(Job job, const std::vector<std::string>& args, JobArgs& a) {
  auto number = [](const std::string& text, int& value) {
    try {
      size_t used = 0;
      value = std::stoi(text, &used);
      return used == text.size() && value >= 0;
    } catch (...) {
      return false;
    }
  };
  const bool needsRegion = job != Job::Erase;
  for (size_t i = 1; i < args.size(); ++i) {
    const bool hasValue = i + 1 < args.size();
    if (args[i] == "--port" && hasValue) {
      a.port = args[++i];
    } else if (needsRegion && args[i] == "--target" && hasValue) {
      if (!number(args[++i], a.target)) return false;
    } else if (needsRegion && args[i] == "--region" && hasValue) {
      if (!number(args[++i], a.region)) return false;
    } else if (needsRegion && a.file.empty() && args[i].rfind("--", 0) != 0) {
      a.file = args[i];
    } else {
      return false;
    }
  }
  return !a.port.empty() && (!needsRegion || (!a.file.empty() && a.target >= 0 && a.region >= 0));
}

int JobCommand(Job job, const std::vector<std::string>& args) {
  JobArgs a;
  if (!ParseJobArgs(job, args, a)) {
    std::fprintf(stderr, "qxflash: %s needs %s\n%s", args[0].c_str(),
                 job == Job::Erase ? "--port PORT" : "--target T --region R FILE --port PORT",
                 kUsage);
    return kExitUsage;
  }
  if (job != Job::Erase &&
      (a.region > UINT8_MAX || !FindRegion(a.target, static_cast<uint8_t>(a.region)))) {
    std::fprintf(stderr,
                 "qxflash: target %d has no region %d (target 0: regions 0 to 2; target 1: "
                 "regions 0 and 1)\n",
                 a.target, a.region);
    return kExitUsage;
  }
  return RunJob(job, a);
}

int List() {
  for (const std::string& p : ListComPorts()) std::printf("%s\n", p.c_str());
  return kExitOk;
}
}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--version") {
    std::printf("qxflash %s (git %s)\n", QX_VERSION, QX_GIT_REVISION);
    return kExitOk;
  }
  if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    std::fputs(kUsage, args.empty() ? stderr : stdout);
    return args.empty() ? kExitUsage : kExitOk;
  }
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  // Side-by-side measurements of the reply waits (bench/update); nothing a user needs.
  if (const char* blind = std::getenv("QXFLASH_BLIND_WAITS"); blind && std::string(blind) == "1")
    Tarm_SER::WaitMode = TWaitMode::BlindPolls;

  if (args[0] == "list" && args.size() == 1) return List();
  if (args[0] == "update") {
    std::string image, port;
    int retries = 0;
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "--port" && i + 1 < args.size()) {
        port = args[++i];
      } else if (args[i] == "--retries" && i + 1 < args.size()) {
        try {
          retries = std::stoi(args[++i]);
        } catch (...) {
          retries = -1;
        }
        if (retries < 0) {
          std::fprintf(stderr, "qxflash: --retries takes a number of 0 or more\n");
          return kExitUsage;
        }
      } else if (image.empty() && args[i].rfind("--", 0) != 0) {
        image = args[i];
      } else {
        std::fprintf(stderr, "qxflash: unexpected argument '%s'\n%s", args[i].c_str(), kUsage);
        return kExitUsage;
      }
    }
    if (image.empty() || port.empty()) {
      std::fprintf(stderr, "qxflash: update needs FIRMWARE and --port PORT\n%s", kUsage);
      return kExitUsage;
    }
    return Update(image, port, retries);
  }
  if (args[0] == "read") return JobCommand(Job::Read, args);
  if (args[0] == "write") return JobCommand(Job::Write, args);
  if (args[0] == "erase") return JobCommand(Job::Erase, args);
  std::fprintf(stderr, "qxflash: unknown command '%s'\n%s", args[0].c_str(), kUsage);
  return kExitUsage;
}
