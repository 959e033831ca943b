// The simulated analyzer's protocol and memory. Frames are taken in as they arrive and served
// in order; every pause (pacing, latency, late replies, gaps) is asked of the line's clock.
#include "SimBoard.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "JobKinds.h"
#include "MemoryMap.h"

namespace {
// Fills both targets at construction and is what an erase writes back, so a byte nobody wrote
// reads as FF.
constexpr uint8_t kErased = 0xFF;

constexpr int kAppBaud = 3000000;  // application firmware listens here
constexpr int kBootBaud = 115200;  // bootloader listens here
constexpr int kBitsPerChar = 10;   // 8N1 on the wire

constexpr size_t kHeaderChars = 14;          // target 2, address 6, command 2, length 4
// Bounds a write as well: 14 header and 2 checksum characters leave 4080 for data, so a data frame
// carries at most 2040 bytes.
constexpr size_t kMaxFrameChars = 4096;      // a frame without its CR is dropped beyond this
constexpr size_t kMaxQueuedChars = 1 << 20;  // frames received but not yet served

const char kStatusPrefix[] = "CAN-ANALYZER VER ";
const char kBootPrefix[] = "BOOT VER ";

// The constructor, Memory and SetMemory use the literal bounds 0 and 1, so a third entry in the
// table must stop the build here.
static_assert(std::size(kTargets) == 2, "the device keeps the memory of two targets");

int HexDigit(char c) {  // upper case only, as the tool writes them
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads exactly width digits at pos: "00FF" at 0 with width 4 gives 255. A string too short
// returns false before any digit is read; after a bad digit, out holds a partial value and must
// not be used.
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

// True on each every-th event: 3 hits counts 3, 6, 9, and 0 or less turns the fault off. Callers
// increment their counter first, because a count of 0 would hit too.
bool Hits(int every, int count) { return every > 0 && count % every == 0; }

// Ten bits a character: READSTATUS with its line end is 11 characters, 110 bits, about 36.7 us at
// 3000000 baud. A rate of 0 or less costs no time instead of dividing by zero.
SimClock::duration WireTime(size_t chars, int baud) {
  if (baud <= 0) return SimClock::duration::zero();
  return std::chrono::duration_cast<SimClock::duration>(
      std::chrono::nanoseconds(static_cast<int64_t>(chars) * kBitsPerChar * 1000000000LL / baud));
}

// Subtracts rather than adding addr and len, so a large length cannot wrap past the check. In a
// target of 256 bytes, address 250 takes 6 bytes but not 7; length 0 passes even at 256.
bool InTarget(uint32_t target, uint32_t addr, size_t len) {
  const TTarget* t = FindTarget(static_cast<int32_t>(target));
  return t && addr <= t->bytes && len <= t->bytes - addr;
}

// Needs len > 0: the last byte is addr + len - 1, which for address 0 and length 0 would wrap to
// the top of the range. A range only partly in the firmware region counts as outside.
bool OutsideFirmware(uint32_t target, uint32_t addr, uint32_t len) {
  const TRegion& fw = FirmwareRegion();
  return static_cast<int32_t>(target) != kFirmwareTarget || addr < fw.first ||
         addr + len - 1 > fw.last;
}

bool IsRunRequest(const std::string& f) {
  uint32_t cmd;
  return f.size() == kHeaderChars && ParseHex(f, 8, 2, cmd) && cmd == cmdRun;
}
}  // namespace

// faultRng_ is seeded from opt_, not from the moved parameter, so opt_ has to be declared before
// it in the class. The protect word goes in last, since filling the targets would overwrite it.
SimBoard::SimBoard(SimOptions options) : opt_(std::move(options)), faultRng_(opt_.faultSeed) {
  for (size_t t = 0; t < 2; ++t) mem_[t].assign(kTargets[t].bytes, kErased);
  inBoot_ = opt_.startInBoot;
  StoreProtectWord(opt_.protectWord);
}

// Most significant byte first: 0x12345678 is stored as 12 34 56 78. Takes no lock itself; once the
// board is shared, the caller must hold mu_, as SetProtectWord does.
void SimBoard::StoreProtectWord(uint32_t w) {
  for (uint32_t i = 0; i < 4; ++i)
    mem_[kProtectTarget][kProtectAddr + i] = static_cast<uint8_t>(w >> (24 - 8 * i));
}

// Appends, so earlier runs stay in the log. Without a path the log stays closed, and Note and
// Record then write nothing to it.
void SimBoard::OpenLog() {
  if (opt_.logPath.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  log_.open(opt_.logPath, std::ios::app);
  if (!log_) throw std::runtime_error("Cannot open the log " + opt_.logPath + ": check the folder");
}

void SimBoard::CloseLog() {
  std::lock_guard<std::mutex> lock(mu_);
  if (log_.is_open()) log_.close();
}

// Locks mu_, which is not recursive: calling this with mu_ held would deadlock. That is why the
// handlers close their memory scopes before they note anything.
void SimBoard::Note(const std::string& text) {
  std::lock_guard<std::mutex> lock(mu_);
  if (log_.is_open()) log_ << "# " << text << std::endl;
}

// Frames are kept in memory even without a log, for Frames(). The flush on every line keeps the
// log complete up to the last frame if the process dies.
void SimBoard::Record(const std::string& frame) {
  std::lock_guard<std::mutex> lock(mu_);
  frames_.push_back(frame);
  if (log_.is_open()) log_ << frame << std::endl;
}

// Writes the targets back to back, target 0 first, with no header between them. A failure is
// printed, not thrown.
void SimBoard::WriteDump() const {
  if (opt_.dumpPath.empty()) return;
  std::ofstream out(opt_.dumpPath, std::ios::binary | std::ios::trunc);
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& m : mem_)
      out.write(reinterpret_cast<const char*>(m.data()), static_cast<std::streamsize>(m.size()));
  }
  // Closed before the test, so that an error in flushing the last buffered bytes is seen as well.
  out.close();
  if (!out)
    std::fprintf(stderr, "Cannot write the memory dump %s: check the folder and free space.\n",
                 opt_.dumpPath.c_str());
}

int SimBoard::ListenBaud(bool boot) const {
  if (boot) return opt_.bootBaud > 0 ? opt_.bootBaud : kBootBaud;
  return opt_.appBaud > 0 ? opt_.appBaud : kAppBaud;
}

SimBoard::Spoil SimBoard::RandomSpoil() {
  if (opt_.faultPerMille <= 0) return Spoil::None;
  // Drawn from 2000 so that the two faults share the rate: with faultPerMille 10, draws 0 to 9
  // drop and 10 to 19 corrupt, 20 in 2000 or 10 per mille together.
  const int draw = std::uniform_int_distribution<int>(0, 1999)(faultRng_);
  if (draw < opt_.faultPerMille) return Spoil::Drop;
  if (draw < 2 * opt_.faultPerMille) return Spoil::Corrupt;
  return Spoil::None;
}

// frameChars: the request's length on the wire, counted from its first byte received at first.
void SimBoard::Reply(SimLine& line, const std::string& text, SimClock::time_point first,
                     size_t frameChars, int baud, bool late) {
  // Bytes may be handed over sooner than a wire would carry them, so a paced reply waits until the
  // request's last character would have come in. Here and below, a failed wait or send abandons
  // the rest of the reply.
  if (opt_.paced && !line.WaitUntil(first + WireTime(frameChars, baud))) return;
  const int latency = opt_.replyLatencyMs + (late ? opt_.lateMs : 0);
  if (latency > 0 && !line.WaitUntil(line.Now() + std::chrono::milliseconds(latency))) return;
  ++replyCount_;
  // With garbage text set and garbageEvery at 0, every reply is preceded by it.
  const bool garbled = !opt_.garbageBefore.empty() &&
                       (opt_.garbageEvery <= 0 || Hits(opt_.garbageEvery, replyCount_));
  if (garbled) ++faultsInjected_;
  const std::string out = (garbled ? opt_.garbageBefore : std::string()) + text;
  const size_t pieces = static_cast<size_t>(std::max(1, opt_.splitPieces));
  // Rounded up, so there are never more pieces than asked for: 10 characters in 3 pieces go as 4,
  // 4 and 2.
  const size_t pieceChars = (out.size() + pieces - 1) / pieces;
  for (size_t start = 0; start < out.size(); start += pieceChars) {
    if (start > 0 && opt_.splitGapMs > 0 &&
        !line.WaitUntil(line.Now() + std::chrono::milliseconds(opt_.splitGapMs)))
      return;
    const size_t len = std::min(pieceChars, out.size() - start);
    if (!opt_.paced) {
      if (!line.Send(out.data() + start, len)) return;
      continue;
    }
    // Each piece goes when its last character would have arrived on the wire.
    const auto t0 = line.Now();
    const size_t piece = static_cast<size_t>(std::max(1, opt_.pacedPieceChars));
    for (size_t sent = 0; sent < len; sent += piece) {
      const size_t chunk = std::min(piece, len - sent);
      // Each deadline is counted from t0, not from the previous send, so late wake-ups do not add
      // up over a long reply.
      if (!line.WaitUntil(t0 + WireTime(sent + chunk, baud))) return;
      if (!line.Send(out.data() + start + sent, chunk)) return;
    }
  }
}

// A negative setting turns this off; 0 unplugs at the first read or write within its target. The
// caller must return at once on true, leaving that request unanswered and, for a write, unstored.
bool SimBoard::UnplugDue() {
  if (opt_.unplugAfterBlocks < 0 || blocksServed_.load() < opt_.unplugAfterBlocks) return false;
  Note("unplugged after " + std::to_string(blocksServed_.load()) + " blocks");
  unplugWanted_ = true;
  return true;
}

void SimBoard::Unplugged() {
  // queuedChars_ is the sum of the queued frames' lengths, so the two are always reset together.
  queue_.clear();
  queuedChars_ = 0;
}

// Memory survives, as flash would; queued frames and a half-received one do not. The mode stays as
// Accept left it unless returnsInApp forces the application.
void SimBoard::Reenumerated() {
  Unplugged();
  rx_.clear();
  Note("left the USB bus");
  ++departures_;
  if (opt_.returnsInApp) inBoot_ = false;
  reenumerateWanted_ = false;
}

// Can take the version from the firmware in memory, so a newly written image reports its own.
// Reading stops at the first unprintable byte, the length limit or the region's end; erased memory
// stops it at once, and the configured appVersion is used.
std::string SimBoard::StatusReply() const {
  std::string version;
  if (opt_.versionInImageAt >= 0) {
    std::lock_guard<std::mutex> lock(mu_);
    const TRegion& fw = FirmwareRegion();
    for (uint32_t at = fw.first + static_cast<uint32_t>(opt_.versionInImageAt);
         at <= fw.last && version.size() < kImageVersionMax; ++at) {
      const uint8_t c = mem_[kFirmwareTarget][at];
      if (c < 0x20 || c >= 0x7F) break;
      version += static_cast<char>(c);
    }
  }
  return kStatusPrefix + (version.empty() ? opt_.appVersion : version) + "\r\n";
}

void SimBoard::HandleAppLine(SimLine& line, const Frame& f) {
  if (f.text == "READSTATUS" && opt_.runNeverAnswers && ran_.load()) {
    Note("status request not answered: the started firmware does not run (fault)");
  } else if (f.text == "READSTATUS") {
    Reply(line, StatusReply(), f.first, f.text.size() + 1, f.baud);
  } else if (f.text == "GO_TO_BOOT") {
    // Nothing is left to do but log: Accept switched the mode when the line arrived, and no reply
    // is sent.
    Note("bootloader entered");
  } else {
    Note("unknown command ignored: " + f.text);
  }
}

// The command has already taken effect or been refused when this runs, so a lost acknowledgement
// leaves the sender unable to tell which. Both callers increment ackCount_ first, so the drop and
// late faults count writes and erases together.
void SimBoard::Acknowledge(SimLine& line, uint8_t cmd, bool positive, SimClock::time_point first,
                           size_t frameChars, int baud, bool servesBlock) {
  std::string ack;
  AppendHex(ack, cmd);
  ack += positive ? " O.K.\r\n" : " ERR.\r\n";
  const Spoil spoil = RandomSpoil();
  if (Hits(opt_.dropAckEvery, ackCount_) || spoil == Spoil::Drop) {
    Note("acknowledgement dropped");
    ++faultsInjected_;
    return;
  }
  if (spoil == Spoil::Corrupt) {
    Note("acknowledgement corrupted");
    ++faultsInjected_;
    // Index 5 follows two hex digits, a space and two characters; flipping 0x20 changes the case
    // of that letter, so a refusal arrives as "ERr.".
    ack[5] ^= 0x20;  // "O.K." arrives as "O.k."
  }
  const bool late = Hits(opt_.lateAckEvery, ackCount_);
  if (late) {
    Note("acknowledgement late");
    ++faultsInjected_;
  }
  // A dropped acknowledgement has returned above and does not count as a served block; a refusal
  // that is sent does.
  if (servesBlock) ++blocksServed_;  // before the reply leaves, as for a read
  Reply(line, ack, first, frameChars, baud, late);
}

// Within the switch, return means the frame was dealt with, while break means its shape is wrong
// and leads to the malformed note at the end. Malformed and out-of-range frames get no reply, so
// the sender runs into its own timeout.
void SimBoard::HandleBootFrame(SimLine& line, const Frame& fr) {
  const std::string& f = fr.text;
  // The CR that ended the frame is not in the text but took time on the wire.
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
      // The checksum is the XOR of the data bytes: 12 34 is answered as 123426. A read of length 0
      // is answered with 00 alone.
      uint8_t x = 0;
      {
        std::lock_guard<std::mutex> lock(mu_);
        for (uint32_t i = 0; i < len; ++i) {
          uint8_t b = mem_[target][addr + i];
          AppendHex(reply, b);
          x ^= b;
        }
      }
      ++dataCount_;
      const Spoil spoil = RandomSpoil();
      const bool drop = Hits(opt_.dropDataEvery, dataCount_) || spoil == Spoil::Drop;
      // A dropped reply is not corrupted too, so each reply counts as one fault at most here.
      // Inverting all bits can never leave the checksum right: 26 becomes D9.
      if (!drop && (Hits(opt_.corruptChecksumEvery, dataCount_) || spoil == Spoil::Corrupt)) {
        x ^= 0xFF;
        ++faultsInjected_;
      }
      AppendHex(reply, x);
      if (drop) {
        Note("data reply dropped");
        ++faultsInjected_;
        return;
      }
      const bool late = Hits(opt_.lateDataEvery, dataCount_);
      if (late) {
        Note("data reply late");
        ++faultsInjected_;
      }
      // Counted before the reply leaves: whoever holds the reply must see the count.
      ++blocksServed_;
      Reply(line, reply, fr.first, wire, fr.baud, late);
      return;
    }
    case cmdWrite: {
      // The length field must agree with the frame: 2 data bytes need 14 + 4 + 2 = 20 characters.
      if (f.size() != kHeaderChars + 2 * static_cast<size_t>(len) + 2) break;
      // Decoded aside first, so a frame with a bad digit, range or checksum leaves the memory
      // untouched.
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
      ++ackCount_;
      bool good = sum == x;
      if (!good) Note("data frame with a wrong checksum refused");
      if (good && Hits(opt_.nakEvery, ackCount_)) {
        Note("data frame refused (fault)");
        ++faultsInjected_;
        good = false;
      }
      // Refused frames count as well, so a forgetWriteEvery turn that falls on one passes without
      // a fault.
      ++writeCount_;
      if (good && Hits(opt_.forgetWriteEvery, writeCount_)) {
        Note("data frame acknowledged, not stored (fault)");
        ++faultsInjected_;
      } else if (good) {
        std::lock_guard<std::mutex> lock(mu_);
        std::copy(data.begin(), data.end(), mem_[target].begin() + addr);
        if (len > 0 && OutsideFirmware(target, addr, len)) ++foreignWrites_;
      }
      Acknowledge(line, cmdWrite, good, fr.first, wire, fr.baud, /*servesBlock=*/true);
      return;
    }
    // Clears the whole target; the address and length in the frame must be hex but are otherwise
    // ignored.
    case cmdErase: {
      if (!plainRequest) break;
      const TTarget* t = FindTarget(static_cast<int32_t>(target));
      if (!t || !t->erasable) {
        Note("erase of target " + std::to_string(target) + " not supported: " + f);
        return;
      }
      ++ackCount_;
      bool good = !Hits(opt_.nakEvery, ackCount_);
      if (!good) ++faultsInjected_;
      if (good) {
        std::lock_guard<std::mutex> lock(mu_);
        std::fill(mem_[target].begin(), mem_[target].end(), kErased);
        // An erase counts as one foreign write, whatever its size.
        ++foreignWrites_;
      }
      Acknowledge(line, cmdErase, good, fr.first, wire, fr.baud);
      return;
    }
    case cmdRun:
      if (!plainRequest) break;
      Note("application firmware started");
      return;
    case cmdBootVersion:
      if (!plainRequest) break;
      Reply(line, kBootPrefix + opt_.bootVersion + "\r\n", fr.first, wire, fr.baud);
      return;
    default:
      Note("unknown command ignored: " + f);
      return;
  }
  Note("malformed frame ignored: " + f);
}

// A whole frame has come in: logged, and queued to be served in order. The switch between
// application firmware and bootloader happens at once, so the bytes that follow are heard at
// the new rate even while earlier frames are still being answered.
void SimBoard::Accept(std::string f, bool boot, SimClock::time_point first, int baud) {
  // Recorded before any silence is applied, so Frames() and the log also show what a silent or
  // hung device was sent. Those early returns also leave the mode unchanged.
  Record(f);
  if (opt_.silent) return;
  if (opt_.silentAfterBlocks >= 0 && blocksServed_.load() >= opt_.silentAfterBlocks) {
    Note("hung: frame not answered: " + f);
    return;
  }
  if (!boot && f == "GO_TO_BOOT") {
    inBoot_ = true;
    if (opt_.reenumerateMs > 0 || opt_.staysAway) reenumerateWanted_ = true;
  }
  // Tests the mode the frame was received in, not inBoot_, which the step above may just have
  // changed.
  if (boot && IsRunRequest(f)) {
    inBoot_ = false;
    ran_ = true;
    if (opt_.reenumerateOnRun && opt_.reenumerateMs > 0) reenumerateWanted_ = true;
  }
  if (queuedChars_ + f.size() > kMaxQueuedChars) {
    Note("device busy, frame not served: " + f);
    return;
  }
  // Must come before the move below, which leaves f without its text.
  queuedChars_ += f.size();
  queue_.push_back({std::move(f), boot, first, baud});
}

// A real device receives while it waits or sends: frames are logged when they come, stamped
// with their own arrival (pacing) and with the rate the tool had set then, even if it reopens
// at another rate before they are served.
void SimBoard::Receive(const char* data, size_t n, int baud, SimClock::time_point at) {
  charsHeard_ += static_cast<int>(n);
  size_t ignored = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = data[i];
    // Read again for every byte, because Accept may switch the mode in mid-buffer: bytes right
    // behind GO_TO_BOOT at the application's rate are already ignored if the bootloader listens at
    // another.
    const bool boot = inBoot_.load();
    if (baud != ListenBaud(boot)) {
      ++ignored;  // garbage to a receiver clocked at another rate
      continue;
    }
    if (rx_.empty()) rxFirst_ = at;
    if (boot) {
      if (c == '\r') {
        std::string f;
        f.swap(rx_);
        Accept(std::move(f), true, rxFirst_, baud);
      } else if (!(c == '\n' && rx_.empty())) {
        rx_ += c;
      }
    } else if (c == '\r' || c == '\n') {
      // Either character ends a line here, so CR LF gives one line and an empty one, not two
      // commands.
      if (!rx_.empty()) {
        std::string text;
        text.swap(rx_);
        Accept(std::move(text), false, rxFirst_, baud);
      }
    } else {
      rx_ += c;
    }
    if (rx_.size() > kMaxFrameChars) {
      Note("frame without end dropped");
      rx_.clear();
    }
  }
  // One note for the whole buffer, so a tool at the wrong rate does not flood the log.
  if (ignored > 0)
    Note(std::to_string(ignored) + " bytes at " + std::to_string(baud) + " baud ignored (" +
         (inBoot_.load() ? "bootloader" : "application firmware") + " listens at " +
         std::to_string(ListenBaud(inBoot_.load())) + ")");
}

bool SimBoard::ServeNext(SimLine& line) {
  if (queue_.empty()) return false;
  // Taken off the queue before it is served, so the frame stays intact if the queue grows or is
  // cleared while its reply waits. f.boot is the mode at arrival, which may differ from the
  // present one.
  Frame f = std::move(queue_.front());
  queue_.pop_front();
  queuedChars_ -= f.text.size();
  if (f.boot)
    HandleBootFrame(line, f);
  else
    HandleAppLine(line, f);
  return true;
}

// Returns a copy made under the lock, so the caller's bytes do not change while the board goes on
// serving.
std::vector<uint8_t> SimBoard::Memory(int target) const {
  if (target < 0 || target > 1) throw std::out_of_range("no such target");
  std::lock_guard<std::mutex> lock(mu_);
  return mem_[target];
}

// Sets memory directly, without a frame: neither the foreign writes nor the fault counters move.
// The sign is tested before the cast to unsigned.
void SimBoard::SetMemory(int target, uint32_t addr, const std::vector<uint8_t>& bytes) {
  if (target < 0 || target > 1 || !InTarget(static_cast<uint32_t>(target), addr, bytes.size()))
    throw std::out_of_range("memory range outside the target");
  std::lock_guard<std::mutex> lock(mu_);
  std::copy(bytes.begin(), bytes.end(), mem_[target].begin() + addr);
}

void SimBoard::SetProtectWord(uint32_t word) {
  std::lock_guard<std::mutex> lock(mu_);
  StoreProtectWord(word);
}

std::vector<std::string> SimBoard::Frames() const {
  std::lock_guard<std::mutex> lock(mu_);
  return frames_;
}

// Empties the list behind Frames() but leaves the log file as it is.
void SimBoard::ClearFrames() {
  std::lock_guard<std::mutex> lock(mu_);
  frames_.clear();
}

int SimBoard::ForeignWrites() const {
  std::lock_guard<std::mutex> lock(mu_);
  return foreignWrites_;
}
