// The simulated analyzer on a pseudo-terminal: one thread serves the master side, the tool
// opens the slave as its serial port (qxsim, the serial layer's tests, the end-to-end tests).
#pragma once

#include <memory>
#include <string>

#include "SimBoard.h"

class SimPty {
 public:
  explicit SimPty(SimBoard& board);  // the board outlives this
  ~SimPty();                         // Stop()
  SimPty(const SimPty&) = delete;
  SimPty& operator=(const SimPty&) = delete;

  // Opens the pseudo-terminal (and the link and log the options ask for) and starts serving.
  // Throws std::runtime_error when the pseudo-terminal cannot be made.
  void Start();
  void Stop();    // stops serving, writes the dump, removes the link; harmless twice
  void Unplug();  // closes the master now, as pulling the cable would

  std::string SlavePath() const;  // "/dev/pts/N"
  std::string PortPath() const;   // linkPath when set, else SlavePath()

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
