// qxflash: updates the analyzer's firmware from the command line, with the same handshake, link
// and sequence as the window. Exit status 0 only when the image was written and verified.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "CommInt.h"
#include "Handshake.h"
#include "PortProbe.h"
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
  kExitInterrupted = 130,
};

constexpr int kJobPollMs = 10;

volatile std::sig_atomic_t gInterrupted = 0;
void OnSignal(int) { gInterrupted = 1; }

const char kUsage[] =
    "usage: qxflash update FIRMWARE --port PORT [--retries N]\n"
    "       qxflash list\n"
    "       qxflash --help\n"
    "\n"
    "  update   bring the analyzer into its bootloader, write FIRMWARE (a .sim image) into it,\n"
    "           read it back, compare, and start the new firmware\n"
    "  list     print the serial ports found (names for --port)\n"
    "  --port   the port as listed (ttyACM0) or a device path\n"
    "  --retries N  run the sequence up to N more times when it fails (default 0)\n"
    "\n"
    "Exit status: 0 updated and verified; 1 usage; 2 firmware file unusable; 3 port failure;\n"
    "4 no bootloader answered; 5 device protected; 6 verification failed; 130 interrupted.\n";

std::string PortHint(const ECommError& e) {
  std::string text = e.what();
  if (e.kind() == ECommError::Kind::NoSuchPort) text += " (qxflash list shows the ports)";
  return text;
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
    while (worker_.FJob.load() != jobIdle) {
      if (gInterrupted) {
        worker_.AbortJob();
        break;
      }
      term_.Progress(what_, JobPercent(worker_));
      plat::Sleep(kJobPollMs);
    }
    if (!gInterrupted) term_.Progress(what_, JobPercent(worker_));
    term_.EndProgress();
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

int Update(const std::string& image, const std::string& port, int retries) {
  Terminal term;
  if (!ImageUsable(image, term)) return kExitImage;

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
        char word[16];
        std::snprintf(word, sizeof word, "0x%08X",
                      static_cast<unsigned>(ArmSer->FProtectWord.load()));
        CloseLink();
        term.Reason(
            std::string("the device's protection word (") + word +
            ") does not allow an update: the device is protected or did not answer in time");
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

int List() {
  for (const std::string& p : ListComPorts()) std::printf("%s\n", p.c_str());
  return kExitOk;
}
}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    std::fputs(kUsage, args.empty() ? stderr : stdout);
    return args.empty() ? kExitUsage : kExitOk;
  }
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);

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
  std::fprintf(stderr, "qxflash: unknown command '%s'\n%s", args[0].c_str(), kUsage);
  return kExitUsage;
}
