// Simulated analyzer for the tests, the benchmarks and the demo: application firmware at
// 3,000,000 baud, bootloader at 115200 baud, with a memory, a frame log and injectable faults
// (SimBoard), on a pseudo-terminal or on a port inside this process.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "SimBoard.h"

enum class SimTransport {
  Pty,        // a pseudo-terminal, opened through the serial layer like a real port
  InProcess,  // a port registered with TComm in this process, for tests not about the port
};

class SimLocalPort;
class SimPty;

class SimDevice {
 public:
  explicit SimDevice(SimOptions options = {}, SimTransport transport = SimTransport::Pty);
  ~SimDevice();  // Stop()
  SimDevice(const SimDevice&) = delete;
  SimDevice& operator=(const SimDevice&) = delete;

  // Opens the transport and starts serving it. Throws std::runtime_error when the pseudo-
  // terminal cannot be made.
  void Start();
  void Stop();    // stops serving, writes dumpPath, removes linkPath; harmless twice
  void Unplug();  // the device vanishes now, as pulling the cable would

  std::string SlavePath() const;  // "/dev/pts/N"; the port's name in process
  std::string PortPath() const;   // what the tool opens: linkPath when set, else SlavePath()

  bool InBoot() const { return board_->InBoot(); }
  // Memory of a target (0: 0x40000 bytes, 1: 0x20000 bytes), erased to 0xFF.
  std::vector<uint8_t> Memory(int target) const { return board_->Memory(target); }
  void SetMemory(int target, uint32_t addr, const std::vector<uint8_t>& bytes) {
    board_->SetMemory(target, addr, bytes);
  }
  void SetProtectWord(uint32_t word) { board_->SetProtectWord(word); }
  // Frames received, in order, each without its CR ("00008000030080", "READSTATUS").
  std::vector<std::string> Frames() const { return board_->Frames(); }
  void ClearFrames() { board_->ClearFrames(); }
  // Frames whose address lay outside region 0 of target 0 and that changed memory there
  // (writes, erases): for checks that an update wrote nowhere else.
  int ForeignWrites() const { return board_->ForeignWrites(); }
  int BlocksServed() const { return board_->BlocksServed(); }
  int Departures() const {
    return board_->Departures();
  }  // times it left the USB bus  // read and write blocks so far
  int CharsHeard() const { return board_->CharsHeard(); }  // any rate, anything sent to it
  // Replies the fault options dropped, corrupted, refused or put garbage before, so far.
  int FaultsInjected() const { return board_->FaultsInjected(); }

 private:
  std::shared_ptr<SimBoard> board_;
  std::unique_ptr<SimPty> pty_;
  std::unique_ptr<SimLocalPort> local_;
};
