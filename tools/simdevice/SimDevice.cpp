// The simulated analyzer: one thread serves the master side of a pseudo-terminal.
#include "SimDevice.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

namespace {
using Clock = std::chrono::steady_clock;

constexpr uint32_t kTargetBytes[2] = {0x40000, 0x20000};
constexpr uint32_t kProtectAddr = 0x3F000;
constexpr uint32_t kRegion0First = 0x8000;  // region 0 of target 0, where the image goes
constexpr uint32_t kRegion0Last = 0x23FFF;
constexpr uint8_t kErased = 0xFF;

constexpr int kAppBaud = 3000000;  // application firmware listens here
constexpr int kBootBaud = 115200;  // bootloader listens here
constexpr int kBitsPerChar = 10;   // 8N1 on the wire

constexpr uint8_t cmdWrite = 0x02;
constexpr uint8_t cmdRead = 0x03;
constexpr uint8_t cmdErase = 0x04;
constexpr uint8_t cmdRun = 0x41;
constexpr uint8_t cmdBootVersion = 0x50;

constexpr size_t kHeaderChars = 14;  // target 2, address 6, command 2, length 4

constexpr int kServePollMs = 50;            // the serving loop looks at its flags this often
constexpr int kNoSlavePauseMs = 5;          // nobody holds the slave: the master reads EIO
constexpr int kReplyWriteTimeoutMs = 1000;  // a reply that nobody takes is given up
constexpr int kUnplugWaitMs = 2000;         // Unplug() waits this long for the thread
constexpr size_t kMaxFrameChars = 4096;     // a frame without its CR is dropped beyond this
constexpr size_t kPacedChunkChars = 8;      // paced replies go out in pieces this small
constexpr size_t kReadChunkBytes = 1024;
constexpr int kPumpReadsMax = 16;            // reads in one go before the device gets on
constexpr size_t kMaxQueuedChars = 1 << 20;  // frames received but not yet served

const char kStatusReply[] = "CAN-ANALYZER VER 2.10\r\n";
const char kBootReply[] = "BOOT VER 1.07\r\n";

int BaudOf(speed_t s) {
  switch (s) {
    case B9600:
      return 9600;
    case B19200:
      return 19200;
    case B38400:
      return 38400;
    case B57600:
      return 57600;
    case B115200:
      return 115200;
    case B230400:
      return 230400;
    case B460800:
      return 460800;
    case B921600:
      return 921600;
    case B1000000:
      return 1000000;
    case B2000000:
      return 2000000;
    case B3000000:
      return 3000000;
    default:
      return 0;
  }
}

int HexDigit(char c) {  // upper case only, as the tool writes them
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ParseHex(const std::string& s, size_t pos, size_t width, uint32_t& out) {
  if (pos + width > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < width; ++i) {
    int d = HexDigit(s[pos + i]);
    if (d < 0) return false;
    out = out * 16 + static_cast<uint32_t>(d);
  }
  return true;
}

void AppendHex(std::string& out, uint8_t b) {
  static const char kDigits[] = "0123456789ABCDEF";
  out += kDigits[b >> 4];
  out += kDigits[b & 0xF];
}

bool Hits(int every, int count) { return every > 0 && count % every == 0; }

enum class Spoil { None, Drop, Corrupt };

Clock::duration WireTime(size_t chars, int baud) {
  if (baud <= 0) return Clock::duration::zero();
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::nanoseconds(static_cast<int64_t>(chars) * kBitsPerChar * 1000000000LL / baud));
}
}  // namespace

struct SimDevice::Impl {
  SimOptions opt;

  mutable std::mutex mu;  // memory, frame list, counters read by other threads, log
  std::vector<uint8_t> mem[2];
  std::vector<std::string> frames;
  int foreignWrites = 0;
  std::ofstream log;

  std::atomic<int> blocksServed{0};
  std::atomic<int> faultsInjected{0};
  std::atomic<bool> inBoot{false};
  std::atomic<bool> stopReq{false};
  std::atomic<bool> unplugReq{false};

  std::mutex ctrlMu;  // Start, Stop, Unplug
  std::mutex unplugMu;
  std::condition_variable unplugCv;
  bool masterClosed = false;  // under unplugMu

  int master = -1;  // used by the serving thread only while it runs
  int wakeRead = -1;
  int wakeWrite = -1;
  std::string slave;
  bool linkMade = false;
  bool started = false;
  bool stopped = false;
  std::thread thread;

  // Serving thread only.
  struct Frame {
    std::string text;         // without its CR (bootloader) or line end (application firmware)
    bool boot;                // heard by the bootloader
    Clock::time_point first;  // its first byte came in
    int baud;                 // the tool's rate then
  };
  std::deque<Frame> queue;  // received, not yet served
  size_t queuedChars = 0;
  std::string rx;
  Clock::time_point rxFirst;
  int ackCount = 0;
  int dataCount = 0;
  int writeCount = 0;
  int replyCount = 0;
  std::mt19937 faultRng;

  explicit Impl(SimOptions o) : opt(std::move(o)), faultRng(opt.faultSeed) {
    mem[0].assign(kTargetBytes[0], kErased);
    mem[1].assign(kTargetBytes[1], kErased);
    inBoot = opt.startInBoot;
    StoreProtectWord(opt.protectWord);
  }

  void StoreProtectWord(uint32_t w) {
    for (int i = 0; i < 4; ++i) mem[0][kProtectAddr + i] = static_cast<uint8_t>(w >> (24 - 8 * i));
  }

  void Note(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu);
    if (log.is_open()) log << "# " << text << std::endl;
  }

  void Record(const std::string& frame) {
    std::lock_guard<std::mutex> lock(mu);
    frames.push_back(frame);
    if (log.is_open()) log << frame << std::endl;
  }

  bool Interrupted() const { return stopReq.load() || unplugReq.load(); }

  // Takes in what has arrived. A real device receives while it waits or sends: frames are
  // logged when they come, stamped with their own arrival (pacing) and with the rate the tool
  // had set then, even if it reopens at another rate before they are served. False when
  // nobody holds the slave.
  bool Pump() {
    char buf[kReadChunkBytes];
    for (int i = 0; i < kPumpReadsMax; ++i) {
      ssize_t r = ::read(master, buf, sizeof buf);
      if (r > 0) {
        Receive(buf, static_cast<size_t>(r), CurrentBaud(), Clock::now());
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      return r < 0 && errno == EAGAIN;  // EIO or end of file: the slave is not open
    }
    return true;
  }

  // Sleeps until t, taking in input meanwhile; false when told to stop or unplug.
  bool WaitUntil(Clock::time_point t) {
    bool slaveHeld = true;
    for (;;) {
      if (Interrupted()) return false;
      auto left = t - Clock::now();
      if (left <= Clock::duration::zero()) return true;
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      pollfd p[2] = {{wakeRead, POLLIN, 0}, {master, POLLIN, 0}};
      ::ppoll(p, slaveHeld ? 2 : 1, &ts, nullptr);
      if (slaveHeld && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) slaveHeld = Pump();
    }
  }

  int ListenBaud(bool boot) const {
    if (boot) return opt.bootBaud > 0 ? opt.bootBaud : kBootBaud;
    return opt.appBaud > 0 ? opt.appBaud : kAppBaud;
  }

  // The random fault of the next acknowledgement or data reply.
  Spoil RandomSpoil() {
    if (opt.faultPerMille <= 0) return Spoil::None;
    const int draw = std::uniform_int_distribution<int>(0, 1999)(faultRng);
    if (draw < opt.faultPerMille) return Spoil::Drop;
    if (draw < 2 * opt.faultPerMille) return Spoil::Corrupt;
    return Spoil::None;
  }

  int CurrentBaud() const {
    termios t{};
    if (::tcgetattr(master, &t) != 0) return 0;
    return BaudOf(::cfgetospeed(&t));
  }

  // Writes all of data, waiting for room at most kReplyWriteTimeoutMs.
  bool WriteAll(const char* data, size_t n) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(kReplyWriteTimeoutMs);
    size_t done = 0;
    while (done < n) {
      if (Interrupted()) return false;
      ssize_t w = ::write(master, data + done, n - done);
      if (w > 0) {
        done += static_cast<size_t>(w);
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno != EAGAIN) {
        Note(std::string("reply lost: ") + std::strerror(errno));
        return false;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        Note("reply lost: nobody reads the port");
        return false;
      }
      pollfd p[2] = {{master, POLLOUT | POLLIN, 0}, {wakeRead, POLLIN, 0}};
      ::poll(p, 2, static_cast<int>(left.count()));
      if (p[0].revents & POLLIN) Pump();
      if ((p[0].revents & POLLHUP) && !(p[0].revents & POLLOUT)) {
        Note("reply lost: nobody holds the port");
        return false;
      }
    }
    return true;
  }

  // Sends one reply with the faults and the pacing asked for. frameChars: the request's
  // length on the wire, counted from its first byte received at `first`.
  void Reply(const std::string& text, Clock::time_point first, size_t frameChars, int baud,
             bool late = false) {
    if (opt.paced && !WaitUntil(first + WireTime(frameChars, baud))) return;
    const int latency = opt.replyLatencyMs + (late ? opt.lateMs : 0);
    if (latency > 0 && !WaitUntil(Clock::now() + std::chrono::milliseconds(latency))) return;
    ++replyCount;
    const bool garbled =
        !opt.garbageBefore.empty() && (opt.garbageEvery <= 0 || Hits(opt.garbageEvery, replyCount));
    if (garbled) ++faultsInjected;
    const std::string out = (garbled ? opt.garbageBefore : std::string()) + text;
    const size_t pieces = static_cast<size_t>(std::max(1, opt.splitPieces));
    const size_t pieceChars = (out.size() + pieces - 1) / pieces;
    for (size_t start = 0; start < out.size(); start += pieceChars) {
      if (start > 0 && opt.splitGapMs > 0 &&
          !WaitUntil(Clock::now() + std::chrono::milliseconds(opt.splitGapMs)))
        return;
      const size_t len = std::min(pieceChars, out.size() - start);
      if (!opt.paced) {
        if (!WriteAll(out.data() + start, len)) return;
        continue;
      }
      const auto t0 = Clock::now();
      for (size_t sent = 0; sent < len; sent += kPacedChunkChars) {
        const size_t chunk = std::min(kPacedChunkChars, len - sent);
        if (!WriteAll(out.data() + start + sent, chunk)) return;
        if (!WaitUntil(t0 + WireTime(sent + chunk, baud))) return;
      }
    }
  }

  // The device vanishes after the blocks it was told to serve.
  bool UnplugDue() {
    if (opt.unplugAfterBlocks < 0 || blocksServed.load() < opt.unplugAfterBlocks) return false;
    Note("unplugged after " + std::to_string(blocksServed.load()) + " blocks");
    unplugReq = true;
    return true;
  }

  void HandleAppLine(const std::string& line, Clock::time_point first, int baud) {
    if (line == "READSTATUS") {
      Reply(kStatusReply, first, line.size() + 1, baud);
    } else if (line == "GO_TO_BOOT") {
      Note("bootloader entered");
    } else {
      Note("unknown command ignored: " + line);
    }
  }

  bool InTarget(uint32_t target, uint32_t addr, uint32_t len) const {
    return target < 2 && addr <= kTargetBytes[target] && len <= kTargetBytes[target] - addr;
  }

  static bool OutsideRegion0(uint32_t target, uint32_t addr, uint32_t len) {
    return target != 0 || addr < kRegion0First || addr + len - 1 > kRegion0Last;
  }

  // False when the acknowledgement was dropped.
  bool Acknowledge(uint8_t cmd, bool positive, Clock::time_point first, size_t frameChars,
                   int baud) {
    std::string ack;
    AppendHex(ack, cmd);
    ack += positive ? " O.K.\r\n" : " ERR.\r\n";
    const Spoil spoil = RandomSpoil();
    if (Hits(opt.dropAckEvery, ackCount) || spoil == Spoil::Drop) {
      Note("acknowledgement dropped");
      ++faultsInjected;
      return false;
    }
    if (spoil == Spoil::Corrupt) {
      Note("acknowledgement corrupted");
      ++faultsInjected;
      ack[5] ^= 0x20;  // "O.K." arrives as "O.k."
    }
    const bool late = Hits(opt.lateAckEvery, ackCount);
    if (late) {
      Note("acknowledgement late");
      ++faultsInjected;
    }
    Reply(ack, first, frameChars, baud, late);
    return true;
  }

  void HandleBootFrame(const std::string& f, Clock::time_point first, int baud) {
    const size_t wire = f.size() + 1;
    uint32_t target, addr, cmd, len;
    if (!ParseHex(f, 0, 2, target) || !ParseHex(f, 2, 6, addr) || !ParseHex(f, 8, 2, cmd) ||
        !ParseHex(f, 10, 4, len)) {
      Note("malformed frame ignored: " + f);
      return;
    }
    const bool plainRequest = f.size() == kHeaderChars;
    switch (cmd) {
      case cmdRead: {
        if (!plainRequest) break;
        if (!InTarget(target, addr, len)) {
          Note("read outside target " + std::to_string(target) + " ignored: " + f);
          return;
        }
        if (UnplugDue()) return;
        std::string reply;
        uint8_t x = 0;
        {
          std::lock_guard<std::mutex> lock(mu);
          for (uint32_t i = 0; i < len; ++i) {
            uint8_t b = mem[target][addr + i];
            AppendHex(reply, b);
            x ^= b;
          }
        }
        ++dataCount;
        const Spoil spoil = RandomSpoil();
        const bool drop = Hits(opt.dropDataEvery, dataCount) || spoil == Spoil::Drop;
        if (!drop && (Hits(opt.corruptChecksumEvery, dataCount) || spoil == Spoil::Corrupt)) {
          x ^= 0xFF;
          ++faultsInjected;
        }
        AppendHex(reply, x);
        if (drop) {
          Note("data reply dropped");
          ++faultsInjected;
          return;
        }
        const bool late = Hits(opt.lateDataEvery, dataCount);
        if (late) {
          Note("data reply late");
          ++faultsInjected;
        }
        Reply(reply, first, wire, baud, late);
        ++blocksServed;
        return;
      }
      case cmdWrite: {
        if (f.size() != kHeaderChars + 2 * static_cast<size_t>(len) + 2) break;
        std::vector<uint8_t> data(len);
        uint8_t x = 0;
        uint32_t v;
        for (uint32_t i = 0; i < len; ++i) {
          if (!ParseHex(f, kHeaderChars + 2 * i, 2, v)) {
            Note("malformed data frame ignored: " + f);
            return;
          }
          data[i] = static_cast<uint8_t>(v);
          x ^= data[i];
        }
        uint32_t sum;
        if (!ParseHex(f, kHeaderChars + 2 * len, 2, sum)) break;
        if (!InTarget(target, addr, len)) {
          Note("write outside target " + std::to_string(target) + " ignored: " + f.substr(0, 14));
          return;
        }
        if (UnplugDue()) return;
        ++ackCount;
        bool good = sum == x;
        if (!good) Note("data frame with a wrong checksum refused");
        if (good && Hits(opt.nakEvery, ackCount)) {
          Note("data frame refused (fault)");
          ++faultsInjected;
          good = false;
        }
        ++writeCount;
        if (good && Hits(opt.forgetWriteEvery, writeCount)) {
          Note("data frame acknowledged, not stored (fault)");
          ++faultsInjected;
        } else if (good) {
          std::lock_guard<std::mutex> lock(mu);
          std::copy(data.begin(), data.end(), mem[target].begin() + addr);
          if (len > 0 && OutsideRegion0(target, addr, len)) ++foreignWrites;
        }
        if (Acknowledge(cmdWrite, good, first, wire, baud)) ++blocksServed;
        return;
      }
      case cmdErase: {
        if (!plainRequest) break;
        if (target != 1) {
          Note("erase of target " + std::to_string(target) + " not supported: " + f);
          return;
        }
        ++ackCount;
        bool good = !Hits(opt.nakEvery, ackCount);
        if (!good) ++faultsInjected;
        if (good) {
          std::lock_guard<std::mutex> lock(mu);
          std::fill(mem[1].begin(), mem[1].end(), kErased);
          ++foreignWrites;
        }
        Acknowledge(cmdErase, good, first, wire, baud);
        return;
      }
      case cmdRun:
        if (!plainRequest) break;
        Note("application firmware started");
        return;
      case cmdBootVersion:
        if (!plainRequest) break;
        Reply(kBootReply, first, wire, baud);
        return;
      default:
        Note("unknown command ignored: " + f);
        return;
    }
    Note("malformed frame ignored: " + f);
  }

  static bool IsRunRequest(const std::string& f) {
    uint32_t cmd;
    return f.size() == kHeaderChars && ParseHex(f, 8, 2, cmd) && cmd == cmdRun;
  }

  // A whole frame has come in: logged, and queued to be served in order. The switch between
  // application firmware and bootloader happens at once, so the bytes that follow are heard at
  // the new rate even while earlier frames are still being answered.
  void Accept(std::string f, bool boot, Clock::time_point first, int baud) {
    Record(f);
    if (opt.silent) return;
    if (opt.silentAfterBlocks >= 0 && blocksServed.load() >= opt.silentAfterBlocks) {
      Note("hung: frame not answered: " + f);
      return;
    }
    if (!boot && f == "GO_TO_BOOT") inBoot = true;
    if (boot && IsRunRequest(f)) inBoot = false;
    if (queuedChars + f.size() > kMaxQueuedChars) {
      Note("device busy, frame not served: " + f);
      return;
    }
    queuedChars += f.size();
    queue.push_back({std::move(f), boot, first, baud});
  }

  void Serve(const Frame& f) {
    if (f.boot)
      HandleBootFrame(f.text, f.first, f.baud);
    else
      HandleAppLine(f.text, f.first, f.baud);
  }

  void Receive(const char* data, size_t n, int baud, Clock::time_point now) {
    size_t ignored = 0;
    for (size_t i = 0; i < n; ++i) {
      const char c = data[i];
      const bool boot = inBoot.load();
      if (baud != ListenBaud(boot)) {
        ++ignored;  // garbage to a receiver clocked at another rate
        continue;
      }
      if (rx.empty()) rxFirst = now;
      if (boot) {
        if (c == '\r') {
          std::string f;
          f.swap(rx);
          Accept(std::move(f), true, rxFirst, baud);
        } else if (!(c == '\n' && rx.empty())) {
          rx += c;
        }
      } else if (c == '\r' || c == '\n') {
        if (!rx.empty()) {
          std::string line;
          line.swap(rx);
          Accept(std::move(line), false, rxFirst, baud);
        }
      } else {
        rx += c;
      }
      if (rx.size() > kMaxFrameChars) {
        Note("frame without end dropped");
        rx.clear();
      }
    }
    if (ignored > 0)
      Note(std::to_string(ignored) + " bytes at " + std::to_string(baud) + " baud ignored (" +
           (inBoot.load() ? "bootloader" : "application firmware") + " listens at " +
           std::to_string(ListenBaud(inBoot.load())) + ")");
  }

  // Pulls the cable: the pseudo-terminal goes away. /dev/null takes over the descriptor until
  // Stop, so the process's descriptors do not change when the device vanishes.
  void CloseMaster() {
    if (master >= 0) {
      int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (null >= 0 && ::dup2(null, master) >= 0) {
        ::close(null);
      } else {
        if (null >= 0) ::close(null);
        ::close(master);
        master = -1;
      }
    }
    queue.clear();
    std::lock_guard<std::mutex> lock(unplugMu);
    masterClosed = true;
    unplugCv.notify_all();
  }

  void Run() {
    while (!Interrupted()) {
      if (!queue.empty()) {
        Frame f = std::move(queue.front());
        queue.pop_front();
        queuedChars -= f.text.size();
        Serve(f);
        continue;
      }
      pollfd p[2] = {{master, POLLIN, 0}, {wakeRead, POLLIN, 0}};
      if (::poll(p, 2, kServePollMs) <= 0) continue;
      if (p[1].revents & POLLIN) {
        char drain[64];
        while (::read(wakeRead, drain, sizeof drain) > 0) {
        }
        continue;
      }
      if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      // Nobody holds the slave (the tool is between two opens): wait for the next one.
      if (!Pump() && queue.empty())
        WaitUntil(Clock::now() + std::chrono::milliseconds(kNoSlavePauseMs));
    }
    if (unplugReq.load()) CloseMaster();
  }

  void Wake() {
    if (wakeWrite >= 0) {
      char c = 1;
      (void)!::write(wakeWrite, &c, 1);
    }
  }

  void MakeLink() {
    const std::string& path = opt.linkPath;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      struct stat target {};
      if (!S_ISLNK(st.st_mode) || ::stat(path.c_str(), &target) == 0)
        throw std::runtime_error(path + " already exists: remove it or pick another link path");
      ::unlink(path.c_str());  // a stale link of an earlier run
    }
    if (::symlink(slave.c_str(), path.c_str()) != 0)
      throw std::runtime_error("Cannot make the link " + path + " (" + std::strerror(errno) +
                               "): check that its folder exists and is writable");
    linkMade = true;
  }

  void RemoveLink() {
    if (!linkMade) return;
    linkMade = false;
    char buf[4096];
    ssize_t n = ::readlink(opt.linkPath.c_str(), buf, sizeof buf - 1);
    if (n < 0) return;
    buf[n] = '\0';
    if (slave == buf) ::unlink(opt.linkPath.c_str());  // only our own link
  }

  void WriteDump() {
    if (opt.dumpPath.empty()) return;
    std::ofstream out(opt.dumpPath, std::ios::binary | std::ios::trunc);
    {
      std::lock_guard<std::mutex> lock(mu);
      for (const auto& m : mem)
        out.write(reinterpret_cast<const char*>(m.data()), static_cast<std::streamsize>(m.size()));
    }
    out.close();
    if (!out)
      std::fprintf(stderr, "Cannot write the memory dump %s: check the folder and free space.\n",
                   opt.dumpPath.c_str());
  }

  void CloseFds() {
    if (master >= 0) ::close(master);
    if (wakeRead >= 0) ::close(wakeRead);
    if (wakeWrite >= 0) ::close(wakeWrite);
    master = wakeRead = wakeWrite = -1;
  }
};

SimDevice::SimDevice(SimOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

SimDevice::~SimDevice() { Stop(); }

void SimDevice::Start() {
  Impl& d = *impl_;
  std::lock_guard<std::mutex> lock(d.ctrlMu);
  if (d.started) return;
  auto fail = [&](const std::string& what) {
    std::string msg = what + " (" + std::strerror(errno) + ")";
    d.RemoveLink();
    d.CloseFds();
    throw std::runtime_error(msg);
  };
  d.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (d.master < 0) fail("Cannot open a pseudo-terminal");
  if (::grantpt(d.master) != 0 || ::unlockpt(d.master) != 0)
    fail("Cannot unlock the pseudo-terminal");
  char name[128];
  if (::ptsname_r(d.master, name, sizeof name) != 0) fail("Cannot name the pseudo-terminal");
  d.slave = name;
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) fail("Cannot make a pipe");
  d.wakeRead = fds[0];
  d.wakeWrite = fds[1];
  try {
    if (!d.opt.linkPath.empty()) d.MakeLink();
    if (!d.opt.logPath.empty()) {
      d.log.open(d.opt.logPath, std::ios::app);
      if (!d.log) {
        errno = EACCES;
        fail("Cannot open the log " + d.opt.logPath + ": check the folder");
      }
    }
  } catch (...) {
    d.RemoveLink();
    d.CloseFds();
    throw;
  }
  d.started = true;
  d.thread = std::thread([&d] { d.Run(); });
}

void SimDevice::Stop() {
  Impl& d = *impl_;
  std::lock_guard<std::mutex> lock(d.ctrlMu);
  if (!d.started || d.stopped) return;
  d.stopped = true;
  d.stopReq = true;
  d.Wake();
  if (d.thread.joinable()) d.thread.join();
  d.CloseFds();
  d.WriteDump();
  d.RemoveLink();
  std::lock_guard<std::mutex> logLock(d.mu);
  if (d.log.is_open()) d.log.close();
}

void SimDevice::Unplug() {
  Impl& d = *impl_;
  std::lock_guard<std::mutex> lock(d.ctrlMu);
  if (!d.started || d.stopped) return;
  d.unplugReq = true;
  d.Wake();
  std::unique_lock<std::mutex> wait(d.unplugMu);
  d.unplugCv.wait_for(wait, std::chrono::milliseconds(kUnplugWaitMs),
                      [&d] { return d.masterClosed; });
}

std::string SimDevice::SlavePath() const { return impl_->slave; }

std::string SimDevice::PortPath() const {
  return impl_->opt.linkPath.empty() ? impl_->slave : impl_->opt.linkPath;
}

bool SimDevice::InBoot() const { return impl_->inBoot.load(); }

std::vector<uint8_t> SimDevice::Memory(int target) const {
  if (target < 0 || target > 1) throw std::out_of_range("no such target");
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->mem[target];
}

void SimDevice::SetMemory(int target, uint32_t addr, const std::vector<uint8_t>& bytes) {
  if (target < 0 || target > 1 || !impl_->InTarget(target, addr, bytes.size()))
    throw std::out_of_range("memory range outside the target");
  std::lock_guard<std::mutex> lock(impl_->mu);
  std::copy(bytes.begin(), bytes.end(), impl_->mem[target].begin() + addr);
}

void SimDevice::SetProtectWord(uint32_t word) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->StoreProtectWord(word);
}

std::vector<std::string> SimDevice::Frames() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->frames;
}

void SimDevice::ClearFrames() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->frames.clear();
}

int SimDevice::ForeignWrites() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->foreignWrites;
}

int SimDevice::BlocksServed() const { return impl_->blocksServed.load(); }

int SimDevice::FaultsInjected() const { return impl_->faultsInjected.load(); }
