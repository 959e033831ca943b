// Simulated analyzer on a pseudo-terminal: application firmware at 3,000,000 baud,
// bootloader at 115200 baud, with a memory, a frame log and injectable faults.
// Used by the tests, the benchmarks, the demo and the qxsim program.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct SimOptions {
  bool startInBoot = false;  // start in the bootloader instead of the application firmware
  bool paced = false;        // hold each frame and reply for its wire time (10 bits a char)
  int replyLatencyMs = 0;    // extra delay before every reply
  uint32_t protectWord = 0;  // stored most significant byte first at 0x3F000 of target 0
  std::string linkPath;      // when set: a symlink to the slave is made there (removed at stop)
  std::string dumpPath;      // when set: both targets' memory written there at stop
  std::string logPath;       // when set: every frame received appended there, one a line

  // Faults. "every Nth" counts from 1: N = 3 hits the 3rd, 6th, ... ; 0 means never.
  int dropAckEvery = 0;          // acknowledgement not sent
  int dropDataEvery = 0;         // data reply not sent
  int corruptChecksumEvery = 0;  // data reply with a wrong checksum
  int nakEvery = 0;              // negative acknowledgement
  int splitPieces = 0;           // replies sent in this many pieces (0 or 1: whole)
  int splitGapMs = 0;            // gap between pieces
  std::string garbageBefore;     // bytes sent before every reply
  int unplugAfterBlocks = -1;    // close the master after this many read/write blocks (-1 never)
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
  // Random faults, repeatable by their seed: each acknowledgement or data reply is spoilt with
  // this chance in a thousand, either dropped or corrupted on its way (an acknowledgement with
  // a flipped bit, a data reply with a wrong checksum), half and half.
  int faultPerMille = 0;
  uint32_t faultSeed = 1;
};

class SimDevice {
 public:
  explicit SimDevice(SimOptions options = {});
  ~SimDevice();  // Stop()
  SimDevice(const SimDevice&) = delete;
  SimDevice& operator=(const SimDevice&) = delete;

  // Opens the pseudo-terminal and starts serving it on a thread of its own. Throws
  // std::runtime_error when the pseudo-terminal cannot be made.
  void Start();
  void Stop();    // stops serving, writes dumpPath, removes linkPath; harmless twice
  void Unplug();  // closes the master now, as pulling the cable would

  std::string SlavePath() const;  // "/dev/pts/N"
  std::string PortPath() const;   // linkPath when set, else SlavePath()

  bool InBoot() const;
  // Memory of a target (0: 0x40000 bytes, 1: 0x20000 bytes), erased to 0xFF.
  std::vector<uint8_t> Memory(int target) const;
  void SetMemory(int target, uint32_t addr, const std::vector<uint8_t>& bytes);
  void SetProtectWord(uint32_t word);
  // Frames received, in order, each without its CR ("00008000030080", "READSTATUS").
  std::vector<std::string> Frames() const;
  void ClearFrames();
  // Frames whose address lay outside region 0 of target 0 and that changed memory there
  // (writes, erases): for checks that an update wrote nowhere else.
  int ForeignWrites() const;
  int BlocksServed() const;  // read and write blocks answered so far
  // Replies the fault options dropped, corrupted, refused or put garbage before, so far.
  int FaultsInjected() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
