// qxsim: serves the simulated analyzer until SIGINT or SIGTERM.
#include <signal.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "MemoryMap.h"
#include "SimBoard.h"
#include "SimPty.h"
#include "system/StdFds.h"

namespace {
// Turns the command line into SimOptions, puts a SimPty in front of a SimBoard made from them,
// prints the port path and sleeps until a stop signal. The serving runs on the thread SimPty
// starts; main only waits and then calls Stop, which writes the dump. Option errors end the
// process with 2 before the board exists, a failed start ends it with 1, and a signalled stop with
// 0.
const char kUsage[] =
    "usage: qxsim [options]\n"
    "Serves a simulated analyzer on a pseudo-terminal; prints the port path first, then\n"
    "serves until interrupted (Ctrl+C) and writes the memory dump.\n"
    "  --boot            start in the bootloader (115200 baud)\n"
    "  --paced           hold frames and replies for their wire time\n"
    "  --latency MS      extra delay before every reply\n"
    "  --protect HEX     protection word at 0x3F000 of target 0 (default 0)\n"
    "  --link PATH       make a symlink to the port there\n"
    "  --dump FILE       write both targets' memory there at exit\n"
    "  --log FILE        append every frame received there\n"
    "  --drop-ack N      leave out every Nth acknowledgement\n"
    "  --drop-data N     leave out every Nth data reply\n"
    "  --corrupt N       wrong checksum in every Nth data reply\n"
    "  --nak N           refuse every Nth data frame or erase\n"
    "  --split N         send every reply in N pieces\n"
    "  --gap MS          pause between the pieces\n"
    "  --garbage TEXT    send TEXT before every reply (\\r, \\n, \\xHH understood)\n"
    "  --unplug-after N  vanish at the block after N answered read/write blocks\n"
    "  --silent          answer nothing\n"
    "  --app-version V   the application's status line says CAN-ANALYZER VER V (default 2.10)\n"
    "  --boot-version V  the bootloader's version line says BOOT VER V (default 1.07)\n"
    "  --version-at N    the application's version is the text at offset N of region 0\n"
    "                    (when printable there), so it changes with the image written\n"
    "  --no-start        after the run request the application answers no status request\n"
    "  --help            this text\n";

// Never returns, so callers need no path after it. It skips the destructors of main's locals,
// which is harmless while options are still being parsed: no device exists yet.
[[noreturn]] void Fail(const std::string& text) {
  std::fprintf(stderr, "qxsim: %s (qxsim --help lists the options)\n", text.c_str());
  std::exit(2);
}

long Number(const char* opt, const char* text, int base, long min, long max) {
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so a leftover value would make
  // a good number look out of range.
  errno = 0;
  long v = std::strtol(text, &end, base);
  // An empty text leaves end at text, and "12x" leaves it at the x; both are refused, as is 60001
  // where max is 60000.
  if (errno != 0 || end == text || *end != '\0' || v < min || v > max)
    Fail(std::string(opt) + " wants a number from " + std::to_string(min) + " to " +
         std::to_string(max) + ", not '" + text + "'");
  return v;
}

// Any other escaped character stands for itself: two backslashes give one, and \x4 without a
// second digit gives "x4". A backslash at the very end is kept.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    if (c == 'r') {
      out += '\r';
    } else if (c == 'n') {
      out += '\n';
    } else if (c == 'x' && i + 2 < s.size() &&
               std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      // i is at the x here, so for \x41 the digits are at i + 1 and i + 2 and the result is 'A'.
      // Both were checked as hex, so stoi cannot throw.
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}
}  // namespace

int main(int argc, char** argv) {
  plat::OpenStandardStreams();  // before the pseudo-terminal and the log take a number
  SimOptions o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Moves the loop's own i on to the value, so the next round starts after it. Call it once per
    // option; a value that begins with dashes is taken as it is.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) Fail(a + " wants a value");
      return argv[++i];
    };
    // Both limits fit an int, so the casts below lose nothing.
    constexpr long kMaxCount = 1000000;
    constexpr long kMaxMs = 60000;
    // Acts when it is reached: a bad option before it still fails with 2, one after it is not
    // looked at.
    if (a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--boot") {
      o.startInBoot = true;
    } else if (a == "--paced") {
      o.paced = true;
    } else if (a == "--silent") {
      o.silent = true;
    } else if (a == "--no-start") {
      o.runNeverAnswers = true;
    } else if (a == "--app-version") {
      o.appVersion = value();
    } else if (a == "--boot-version") {
      o.bootVersion = value();
    } else if (a == "--version-at") {
      // The highest offset allowed is the region's last byte.
      o.versionInImageAt =
          static_cast<int>(Number("--version-at", value(), 10, 0, FirmwareRegion().Bytes() - 1));
    } else if (a == "--latency") {
      o.replyLatencyMs = static_cast<int>(Number("--latency", value(), 10, 0, kMaxMs));
    } else if (a == "--protect") {
      // Base 16 takes the digits with or without 0x.
      o.protectWord = static_cast<uint32_t>(Number("--protect", value(), 16, 0, 0xFFFFFFFFL));
    } else if (a == "--link") {
      o.linkPath = value();
    } else if (a == "--dump") {
      o.dumpPath = value();
    } else if (a == "--log") {
      o.logPath = value();
    } else if (a == "--drop-ack") {
      o.dropAckEvery = static_cast<int>(Number("--drop-ack", value(), 10, 0, kMaxCount));
    } else if (a == "--drop-data") {
      o.dropDataEvery = static_cast<int>(Number("--drop-data", value(), 10, 0, kMaxCount));
    } else if (a == "--corrupt") {
      o.corruptChecksumEvery = static_cast<int>(Number("--corrupt", value(), 10, 0, kMaxCount));
    } else if (a == "--nak") {
      o.nakEvery = static_cast<int>(Number("--nak", value(), 10, 0, kMaxCount));
    } else if (a == "--split") {
      o.splitPieces = static_cast<int>(Number("--split", value(), 10, 0, kMaxCount));
    } else if (a == "--gap") {
      o.splitGapMs = static_cast<int>(Number("--gap", value(), 10, 0, kMaxMs));
    } else if (a == "--garbage") {
      o.garbageBefore = Unescape(value());
    } else if (a == "--unplug-after") {
      o.unplugAfterBlocks = static_cast<int>(Number("--unplug-after", value(), 10, 0, kMaxCount));
    } else {
      Fail("unknown option '" + a + "'");
    }
  }

  // Signals are taken by sigwait below; the serving thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // Declared before the device, which keeps a reference to it, and so destroyed after it.
  SimBoard board(o);
  SimPty device(board);
  try {
    device.Start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qxsim: %s\n", e.what());
    return 1;
  }
  std::printf("%s\n", device.PortPath().c_str());
  // Into a pipe stdout is buffered in full; without the flush a script waiting for the path would
  // not see it until exit.
  std::fflush(stdout);

  int sig = 0;
  // A signal that came since the mask was set is still pending and is taken here at once, so an
  // early Ctrl+C also gets to Stop and the dump.
  sigwait(&stopSignals, &sig);
  // Joins the serving thread before the dump is written; the destructor's second Stop then does
  // nothing.
  device.Stop();
  return 0;
}
