// The simulated analyzer: the board behind the transport asked for.
#include "SimDevice.h"

#include "SimLocalPort.h"
#include "SimPty.h"

// Builds one board and exactly one transport for it, which then takes every call: a null pty_
// means local_ is set. SimPty only refers to the board while SimLocalPort shares it, so board_ is
// declared first and is destroyed last.
SimDevice::SimDevice(SimOptions options, SimTransport transport)
    : board_(std::make_shared<SimBoard>(std::move(options))) {
  if (transport == SimTransport::Pty)
    pty_ = std::make_unique<SimPty>(*board_);
  else
    local_ = std::make_unique<SimLocalPort>(board_);
}

SimDevice::~SimDevice() { Stop(); }

void SimDevice::Start() {
  if (pty_)
    pty_->Start();
  else
    local_->Start();
}

void SimDevice::Stop() {
  if (pty_)
    pty_->Stop();
  else
    local_->Stop();
}

void SimDevice::Unplug() {
  if (pty_)
    pty_->Unplug();
  else
    local_->Unplug();
}

std::string SimDevice::SlavePath() const { return pty_ ? pty_->SlavePath() : local_->PortPath(); }

std::string SimDevice::PortPath() const { return pty_ ? pty_->PortPath() : local_->PortPath(); }
