// The simulated analyzer without a transport: its memory, its frames in and replies out, its
// faults, and its pacing by the clock of the line it answers on. A transport (the pseudo-
// terminal, the in-process port, a test's fake line) feeds it the tool's bytes and lets it serve.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

struct SimOptions {
  bool startInBoot = false;  // start in the bootloader instead of the application firmware
  bool paced = false;        // hold each frame and reply for its wire time (10 bits a char)
  // Paced replies go out in pieces of at most this many characters, each when its last one
  // would have arrived: 8 is a UART's stream; 64 a full-speed USB packet, as the analyzer's own
  // USB port delivers them.
  int pacedPieceChars = 8;
  int replyLatencyMs = 0;    // extra delay before every reply
  uint32_t protectWord = 0;  // stored most significant byte first at 0x3F000 of target 0
  std::string
      linkPath;  // pseudo-terminal only: a symlink to the slave made there (removed at stop)
  std::string dumpPath;              // when set: both targets' memory written there at stop
  std::string logPath;               // when set: every frame received appended there, one a line
  std::string appVersion = "2.10";   // the status line: "CAN-ANALYZER VER 2.10"
  std::string bootVersion = "1.07";  // the boot probe's line: "BOOT VER 1.07"
  // At or above 0: the application's version is the text at this offset of region 0 (up to its
  // first byte that is not printable, at most kImageVersionMax), where it holds one: a test sees
  // the version change with the image written.
  int versionInImageAt = -1;

  // Faults. "every Nth" counts from 1: N = 3 hits the 3rd, 6th, ... ; 0 means never.
  int dropAckEvery = 0;          // acknowledgement not sent
  int dropDataEvery = 0;         // data reply not sent
  int corruptChecksumEvery = 0;  // data reply with a wrong checksum
  int nakEvery = 0;              // negative acknowledgement
  int splitPieces = 0;           // replies sent in this many pieces (0 or 1: whole)
  int splitGapMs = 0;            // gap between pieces
  std::string garbageBefore;     // bytes sent before every reply
  int unplugAfterBlocks = -1;    // vanish after this many read/write blocks (-1 never)
  bool silent = false;           // answer nothing at all
  int appBaud = 0;               // the application firmware listens at this rate (0: 3,000,000)
  int bootBaud = 0;              // the bootloader listens at this rate (0: 115200)
  int garbageEvery = 0;          // garbageBefore only before every Nth reply (0: before each)
  // Late replies: every Nth data reply or acknowledgement comes lateMs after its frame (on top
  // of the latency), later than the host's wait; the frames after it wait their turn.
  int lateDataEvery = 0;
  int lateAckEvery = 0;
  int lateMs = 520;
  int forgetWriteEvery = 0;    // every Nth data frame acknowledged "O.K." but not stored
  int silentAfterBlocks = -1;  // after this many read/write blocks, answer nothing (plugged)
  // Re-enumeration (pseudo-terminal only), as a USB analyzer whose bootloader has a USB stack of
  // its own: after the boot order the port vanishes (link removed, pseudo-terminal closed) for
  // reenumerateMs and comes back on a new pseudo-terminal, at returnLinkPath when set (another
  // name of the same device), else at linkPath. 0: stays on the bus.
  int reenumerateMs = 0;
  std::string returnLinkPath;
  bool staysAway = false;         // vanishes after the boot order and never comes back
  bool reenumerateOnRun = false;  // the new firmware re-enumerates too, after the run request
  bool returnsInApp = false;      // comes back in its application firmware (no bootloader)
  // A port that flaps: after its first return it is there flapBackMs (answering nothing), gone
  // again flapGoneMs, then back for good. 0: no flap.
  int flapBackMs = 0;
  int flapGoneMs = 0;
  // Random faults, repeatable by their seed: each acknowledgement or data reply is spoilt with
  // this chance in a thousand, either dropped or corrupted on its way (an acknowledgement with
  // a flipped bit, a data reply with a wrong checksum), half and half.
  int faultPerMille = 0;
  uint32_t faultSeed = 1;
  bool runNeverAnswers = false;  // after a run request the application answers no status request
};

constexpr size_t kImageVersionMax = 16;

using SimClock = std::chrono::steady_clock;

// What the device needs of the line it answers on. Called only from inside ServeNext.
class SimLine {
 public:
  virtual ~SimLine() = default;
  virtual SimClock::time_point Now() = 0;
  // Lets time pass until t, taking in what the tool sends meanwhile (SimBoard::Receive); false
  // when the device must give up the reply (stopped, unplugged).
  virtual bool WaitUntil(SimClock::time_point t) = 0;
  // Puts bytes on the wire towards the tool; false when they are lost.
  virtual bool Send(const char* data, size_t n) = 0;
};

class SimBoard {
 public:
  explicit SimBoard(SimOptions options);
  SimBoard(const SimBoard&) = delete;
  SimBoard& operator=(const SimBoard&) = delete;

  const SimOptions& Options() const { return opt_; }
  // The rate the current firmware listens at.
  int ListenBaud() const { return ListenBaud(inBoot_.load()); }

  // Bytes from the tool, sent with its port at baud, arriving at `at`. Whole frames are logged
  // and queued; bytes at another rate than the receiver's are ignored. One thread at a time.
  void Receive(const char* data, size_t n, int baud, SimClock::time_point at);
  // Serves the oldest queued frame on line; false when none waits. Same thread as Receive.
  bool ServeNext(SimLine& line);
  bool Waiting() const { return !queue_.empty(); }  // frames queued, same thread
  // The unplug fault has come: the transport makes the device vanish (and calls Unplugged).
  bool UnplugWanted() const { return unplugWanted_.load(); }
  void Unplugged();  // forgets the frames not served yet
  // The boot order (or the run request) asks the transport to leave the bus and come back.
  bool ReenumerateWanted() const { return reenumerateWanted_.load(); }
  void Reenumerated();  // the transport has left the bus: frames not served forgotten
  int Departures() const { return departures_.load(); }  // times it left the bus so far
  // Characters that reached the line so far, at any rate (a request at the wrong rate too).
  int CharsHeard() const { return charsHeard_.load(); }
  // Opens the log (logPath); throws std::runtime_error when it cannot be opened.
  void OpenLog();
  void CloseLog();
  void Note(const std::string& text);  // a "# " line in the log
  void WriteDump() const;              // both targets' memory to dumpPath, when set

  bool InBoot() const { return inBoot_.load(); }
  // Memory of a target (0: 0x40000 bytes, 1: 0x20000 bytes), erased to 0xFF.
  std::vector<uint8_t> Memory(int target) const;
  void SetMemory(int target, uint32_t addr, const std::vector<uint8_t>& bytes);
  void SetProtectWord(uint32_t word);
  // Frames received, in order, each without its CR ("00008000030080", "READSTATUS").
  std::vector<std::string> Frames() const;
  void ClearFrames();
  // Frames that changed memory outside the firmware region (writes, erases).
  int ForeignWrites() const;
  int BlocksServed() const { return blocksServed_.load(); }
  // Replies the fault options dropped, corrupted, refused, delayed or put garbage before.
  int FaultsInjected() const { return faultsInjected_.load(); }

 private:
  enum class Spoil { None, Drop, Corrupt };
  struct Frame {
    std::string text;            // without its CR (bootloader) or line end (application firmware)
    bool boot;                   // heard by the bootloader
    SimClock::time_point first;  // its first byte came in
    int baud;                    // the tool's rate then
  };

  int ListenBaud(bool boot) const;
  void Record(const std::string& frame);
  void Accept(std::string f, bool boot, SimClock::time_point first, int baud);
  void StoreProtectWord(uint32_t w);
  Spoil RandomSpoil();
  bool UnplugDue();
  void Reply(SimLine& line, const std::string& text, SimClock::time_point first, size_t frameChars,
             int baud, bool late = false);
  // servesBlock: a write's acknowledgement, counted as a block served unless it is dropped.
  void Acknowledge(SimLine& line, uint8_t cmd, bool positive, SimClock::time_point first,
                   size_t frameChars, int baud, bool servesBlock = false);
  void HandleAppLine(SimLine& line, const Frame& f);
  std::string StatusReply() const;
  void HandleBootFrame(SimLine& line, const Frame& f);

  SimOptions opt_;
  mutable std::mutex mu_;  // memory, frame list, foreign writes, log: read by other threads
  std::vector<uint8_t> mem_[2];
  std::vector<std::string> frames_;
  int foreignWrites_ = 0;
  std::ofstream log_;

  std::atomic<int> blocksServed_{0};
  std::atomic<int> faultsInjected_{0};
  std::atomic<bool> inBoot_{false};
  std::atomic<bool> unplugWanted_{false};
  std::atomic<bool> reenumerateWanted_{false};
  std::atomic<int> departures_{0};
  std::atomic<int> charsHeard_{0};
  std::atomic<bool> ran_{false};  // a run request was heard

  // The receiving and serving thread only.
  std::deque<Frame> queue_;
  size_t queuedChars_ = 0;
  std::string rx_;
  SimClock::time_point rxFirst_;
  int ackCount_ = 0;
  int dataCount_ = 0;
  int writeCount_ = 0;
  int replyCount_ = 0;
  std::mt19937 faultRng_;
};
