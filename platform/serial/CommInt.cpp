// TComm: the closed state, and the choice between the OS's serial port, a network port and a
// port a test serves inside this process.
#include "serial/CommInt.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

#include "comm/CommError.h"
#include "comm/CommPort.h"
#include "serial/LocalPort.h"
#include "serial/SerialPort.h"

namespace {
std::mutex localMu;
// Built on first use, so a registration made during static initialization already finds the map.
// Callers must hold localMu.
std::map<std::string, TPortMaker>& LocalPorts() {
  static std::map<std::string, TPortMaker> ports;
  return ports;
}

// Hands out a copy, so MakePort runs the maker after the lock is released. An empty maker means
// the name is not registered.
TPortMaker LocalPort(const std::string& deviceName) {
  std::lock_guard<std::mutex> lock(localMu);
  auto it = LocalPorts().find(deviceName);
  return it == LocalPorts().end() ? TPortMaker{} : it->second;
}

// A registered name wins even if it has the form of a network port.
std::unique_ptr<TPortBackend> MakePort(const std::string& deviceName) {
  if (TPortMaker make = LocalPort(deviceName)) return make();
  return IsNetPort(deviceName) ? MakeNetPort() : MakeSerialPort();
}
}  // namespace

void RegisterLocalPort(const std::string& deviceName, TPortMaker make) {
  std::lock_guard<std::mutex> lock(localMu);
  if (deviceName.empty() || !make || !LocalPorts().emplace(deviceName, std::move(make)).second)
    throw std::invalid_argument("local port name empty or taken: " + deviceName);
}

void UnregisterLocalPort(const std::string& deviceName) {
  std::lock_guard<std::mutex> lock(localMu);
  LocalPorts().erase(deviceName);
}

// Moves the oldest bytes out of in_ and keeps the rest in order: with 10 waiting and n = 4, 4 are
// copied and 6 stay. An empty buffer or a negative n gives 0.
int TSerialPort::FromBuffer(void* buf, int n) {
  const int got = std::min(n, static_cast<int>(in_.size()));
  if (got <= 0) return 0;
  std::memcpy(buf, in_.data(), static_cast<size_t>(got));
  in_.erase(0, static_cast<size_t>(got));
  return got;
}

std::unique_ptr<TPortBackend> MakeSerialPort() { return std::make_unique<TSerialPort>(); }

struct TComm::Impl {
  std::unique_ptr<TPortBackend> port;
  std::function<bool()> cancelled;
  // The wake: made at Open(), dropped at Close(). Wake() may come from another thread at any
  // time: the wake and the port are made and dropped under wakeMu.
  std::mutex wakeMu;
  std::unique_ptr<TPortWake> wake;
  bool Open() const { return port && port->IsOpen(); }
};

TComm::TComm() : impl_(std::make_unique<Impl>()) {}
TComm::~TComm() { Close(); }

bool TComm::Enabled() const { return impl_->Open(); }

// Does nothing when already open, so changed settings need a Close() first. The backend gets the
// cancel test and the wake before its own Open(), so both are in place while that call is under
// way.
void TComm::Open() {
  if (impl_->Open()) return;
  std::unique_ptr<TPortBackend> port = MakePort(DeviceName);
  if (impl_->cancelled) port->SetCancel(impl_->cancelled);
  {
    std::lock_guard<std::mutex> lock(impl_->wakeMu);
    impl_->port = std::move(port);
    if (!impl_->wake) impl_->wake = std::make_unique<TPortWake>(DeviceName);
  }
  impl_->port->SetWake(impl_->wake.get());
  try {
    impl_->port->Open(DeviceName, BaudRate);
  } catch (...) {
    // The closed backend object stays in impl_->port until the next Open() replaces it; the wake
    // goes now.
    DropWake();
    throw;
  }
}

// The backend holds a bare pointer to the wake, so it is cleared before the wake is freed.
void TComm::DropWake() {
  if (impl_->port) impl_->port->SetWake(nullptr);
  std::lock_guard<std::mutex> lock(impl_->wakeMu);
  impl_->wake.reset();
}

// Holds wakeMu across both calls, so Open() and DropWake() cannot destroy the wake or swap the
// port in between. Before the first Open() both are null and nothing happens.
void TComm::Wake() {
  std::lock_guard<std::mutex> lock(impl_->wakeMu);
  if (impl_->wake) impl_->wake->Signal();
  if (impl_->port) impl_->port->Wake();
}

void TComm::SetCancel(std::function<bool()> cancelled) { impl_->cancelled = std::move(cancelled); }

// The backend closes while its wake still exists. The port object remains afterwards, which is why
// the other methods test impl_->Open() and not just the pointer.
void TComm::Close() {
  if (impl_->port) impl_->port->Close();
  DropWake();
}

int TComm::Write(const void* buf, int n) {
  if (!impl_->Open()) throw MakeCommError(ECommError::Kind::NotOpen, 0, DeviceName);
  return impl_->port->Write(buf, n);
}

int TComm::Read(void* buf, int n) {
  if (!impl_->Open()) throw MakeCommError(ECommError::Kind::NotOpen, 0, DeviceName);
  return impl_->port->Read(buf, n);
}

int TComm::InQueCount() { return impl_->Open() ? impl_->port->InQueCount() : -1; }

bool TComm::WaitForInput(int timeoutMs, int moreThan) {
  // Answers true at once when closed, so a waiting caller goes on to notice the closed port
  // instead of taking it for a timeout.
  return impl_->Open() ? impl_->port->WaitForInput(timeoutMs, moreThan) : true;
}

void TComm::PurgeIn() {
  if (impl_->Open()) impl_->port->PurgeIn();
}

void TComm::PurgeOut() {
  if (impl_->Open()) impl_->port->PurgeOut();
}

std::string TComm::OpenedNode() const {
  return impl_->Open() ? impl_->port->OpenedNode() : std::string();
}

void TComm::SetDTR() {
  if (!impl_->Open()) throw MakeCommError(ECommError::Kind::NotOpen, 0, DeviceName);
  impl_->port->SetDTR();
}
