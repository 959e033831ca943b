#include "Options.h"

#include <string>

#include "arm_usb.h"

const char kUsage[] =
    "usage: qxflash update FIRMWARE --port PORT [--port PORT ...] [--retries N]\n"
    "       qxflash verify FIRMWARE --port PORT\n"
    "       qxflash read --target T --region R FILE --port PORT\n"
    "       qxflash write --target T --region R FILE --port PORT\n"
    "       qxflash erase --port PORT\n"
    "       qxflash list\n"
    "       qxflash --version | --help\n"
    "       (update, verify, read, write and erase also take --trace FILE)\n"
    "\n"
    "  update   bring the analyzer into its bootloader, write FIRMWARE (a .sim image) into it,\n"
    "           read it back, compare, and start the new firmware; with several --port, all\n"
    "           devices at once, each line prefixed with its port, and a summary at the end\n"
    "  verify   read region 0 back over FIRMWARE's length and compare; nothing is written\n"
    "  read     read a whole memory region of the device into FILE (raw bytes, replaced)\n"
    "  write    write FILE into a memory region from its first address\n"
    "  erase    erase target 1\n"
    "  list     print the serial ports found (names for --port)\n"
    "  --port   the port as listed (ttyACM0) or a device path\n"
    "  --retries N  run the sequence up to N more times when it fails (0 to 100, default 0)\n"
    "  --trace FILE  record every frame sent and every reply received into FILE, a plain file or\n"
    "           a new name, never the command's own file (with several ports one file each, the\n"
    "           port in its name: FILE-ttyACM0.log for FILE.log)\n"
    "  --target T --region R  T is 0 or 1; target 0: region 0 0x08000-0x23FFF (the firmware),\n"
    "           1 0x24000-0x27FFF, 2 0x28000-0x3BFFF; target 1: region 0 0x00000-0x0FFFF,\n"
    "           1 0x10000-0x1FFFF\n"
    "\n"
    "read, write and erase check the protection word first and leave the device in its\n"
    "bootloader; Ctrl-C stops the running job and closes its file.\n"
    "\n"
    "Exit status: 0 done (update: written and verified); 1 usage; 2 file unusable; 3 port\n"
    "failure; 4 no bootloader answered; 5 device protected; 6 verification failed (verify: the\n"
    "first differing offset is named); 7 the job did not run to its end; 8 some of several\n"
    "devices failed (the summary says which); 130 interrupted.\n";

namespace {
enum Takes : unsigned {
  kFile = 1,     // one positional FILE or FIRMWARE
  kPort = 2,     // --port, needed
  kRetries = 4,  // --retries N
  kRegion = 8,   // --target T --region R, needed
  kTrace = 16,   // --trace FILE
  kPorts = 32,   // --port more than once
};

struct TCommandRow {
  const char* name;
  TCommand command;
  unsigned takes;
  const char* needs;  // said when something needed is missing
};

const TCommandRow kCommands[] = {
    {"update", TCommand::Update, kFile | kPort | kPorts | kRetries | kTrace,
     "FIRMWARE and --port PORT"},
    {"verify", TCommand::Verify, kFile | kPort | kTrace, "FIRMWARE and --port PORT"},
    {"read", TCommand::Read, kFile | kPort | kRegion | kTrace,
     "--target T --region R FILE --port PORT"},
    {"write", TCommand::Write, kFile | kPort | kRegion | kTrace,
     "--target T --region R FILE --port PORT"},
    {"erase", TCommand::Erase, kPort | kTrace, "--port PORT"},
    {"list", TCommand::List, 0, ""},
    {"--version", TCommand::Version, 0, ""},
    {"--help", TCommand::Help, 0, ""},
    {"-h", TCommand::Help, 0, ""},
    {"help", TCommand::Help, 0, ""},
};

const char kRegions[] = "target 0: regions 0 to 2; target 1: regions 0 and 1";

// Digits only, from 0 to most: no sign, no blanks, no overflow on the way.
bool Number(const std::string& text, int most, int& value) {
  if (text.empty()) return false;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const int digit = c - '0';
    if (digit > most || v > (most - digit) / 10) return false;
    v = v * 10 + digit;
  }
  value = v;
  return true;
}
}  // namespace

bool ParseOptions(const std::vector<std::string>& args, TOptions& o, std::string& error) {
  if (args.empty()) {
    error = "no command";
    return false;
  }
  const TCommandRow* row = nullptr;
  for (const TCommandRow& r : kCommands)
    if (args[0] == r.name) row = &r;
  if (!row) {
    error = "unknown command '" + args[0] + "'";
    return false;
  }
  o.command = row->command;
  const unsigned takes = row->takes;
  auto needs = [&] {
    error = args[0] + " needs " + row->needs;
    return false;
  };
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    if ((takes & kPort) && a == "--port" && hasValue) {
      o.ports.push_back(args[++i]);
    } else if ((takes & kRetries) && a == "--retries" && hasValue) {
      if (!Number(args[++i], kMaxRetries, o.retries)) {
        error = "--retries takes a number from 0 to " + std::to_string(kMaxRetries);
        return false;
      }
    } else if ((takes & kTrace) && a == "--trace" && hasValue) {
      o.trace = args[++i];
    } else if ((takes & kRegion) && a == "--target" && hasValue) {
      if (!Number(args[++i], 1, o.target)) {
        error = "--target takes 0 or 1";
        return false;
      }
    } else if ((takes & kRegion) && a == "--region" && hasValue) {
      if (!Number(args[++i], 255, o.region)) {
        error = std::string("--region takes a region number (") + kRegions + ")";
        return false;
      }
    } else if ((takes & kFile) && o.file.empty() && a.rfind("--", 0) != 0) {
      o.file = a;
    } else if (!hasValue &&
               (a == "--port" || a == "--target" || a == "--region" || a == "--trace")) {
      return needs();
    } else {
      error = "unexpected argument '" + a + "'";
      return false;
    }
  }
  if ((takes & kPort) && o.ports.empty()) return needs();
  if (!(takes & kPorts) && o.ports.size() > 1) {
    error = args[0] + " takes one --port";
    return false;
  }
  if ((takes & kFile) && o.file.empty()) return needs();
  if ((takes & kRegion) && (o.target < 0 || o.region < 0)) return needs();
  if ((takes & kRegion) && !FindRegion(o.target, static_cast<uint8_t>(o.region))) {
    error = "target " + std::to_string(o.target) + " has no region " + std::to_string(o.region) +
            " (" + kRegions + ")";
    return false;
  }
  for (size_t i = 0; i < o.ports.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      if (o.ports[i] == o.ports[j]) {
        error = "port " + o.ports[i] + " is given twice";
        return false;
      }
  return true;
}
