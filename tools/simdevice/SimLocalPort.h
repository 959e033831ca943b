// The simulated analyzer behind a port inside the process: a TComm opened by PortPath() talks
// to the board with no pseudo-terminal and no thread of the device's own. The board answers
// as the tool writes, on a clock of its own that runs ahead of the real one; each reply
// becomes readable when the real clock reaches the time it was sent, so latency, pacing and
// late replies look to the tool as they would on a wire.
#pragma once

#include <memory>
#include <string>

#include "SimBoard.h"

struct SimLocalLine;

class SimLocalPort {
 public:
  explicit SimLocalPort(std::shared_ptr<SimBoard> board);
  ~SimLocalPort();  // Stop()
  SimLocalPort(const SimLocalPort&) = delete;
  SimLocalPort& operator=(const SimLocalPort&) = delete;

  // Registers the port under PortPath() and opens the log the options ask for.
  void Start();
  // Unregisters; an open port reads as gone from then on. Writes the dump; harmless twice.
  void Stop();
  // The device vanishes now: the open port reads as gone, a new open finds no port.
  void Unplug();

  std::string PortPath() const;  // a name of its own in this process, "/qxsim/N"
  bool DtrRaised() const;        // by the port open now (or last)

 private:
  std::shared_ptr<SimLocalLine> line_;
  bool started_ = false;
  bool stopped_ = false;
};
