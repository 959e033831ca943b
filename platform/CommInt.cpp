// TComm: the closed state, and the choice between the OS's serial port and a network port.
#include "CommInt.h"

#include "CommError.h"
#include "CommPort.h"

// port is null until the first Open() and stays set after Close(), so a null test alone does not
// tell whether the link is up; Open() here checks both.
struct TComm::Impl {
  std::unique_ptr<TPortBackend> port;
  std::function<bool()> cancelled;
  bool Open() const { return port && port->IsOpen(); }
};

TComm::TComm() : impl_(std::make_unique<Impl>()) {}
TComm::~TComm() { Close(); }

bool TComm::Enabled() const { return impl_->Open(); }

void TComm::Open() {
  if (impl_->Open()) return;
  impl_->port = IsNetPort(DeviceName) ? MakeNetPort() : MakeSerialPort();
  // The hook has to be in place before the backend opens, since a network connect can take
  // seconds. A later SetCancel() is handed on only by the next Open() that builds a backend.
  if (impl_->cancelled) impl_->port->SetCancel(impl_->cancelled);
  impl_->port->Open(DeviceName, BaudRate);
}

void TComm::SetCancel(std::function<bool()> cancelled) { impl_->cancelled = std::move(cancelled); }

void TComm::Close() {
  if (impl_->port) impl_->port->Close();
}

int TComm::Write(const void* buf, int n) {
  if (!impl_->Open()) throw MakeCommError(ECommError::Kind::NotOpen, 0, DeviceName);
  return impl_->port->Write(buf, n);
}

int TComm::Read(void* buf, int n) {
  if (!impl_->Open()) throw MakeCommError(ECommError::Kind::NotOpen, 0, DeviceName);
  return impl_->port->Read(buf, n);
}

// -1 marks a closed port, as 0 would read as open with nothing waiting.
int TComm::InQueCount() { return impl_->Open() ? impl_->port->InQueCount() : -1; }

bool TComm::WaitForInput(int timeoutMs, int moreThan) {
  // A closed port answers true at once, so a caller does not sleep out its timeout on it.
  return impl_->Open() ? impl_->port->WaitForInput(timeoutMs, moreThan) : true;
}

void TComm::PurgeIn() {
  if (impl_->Open()) impl_->port->PurgeIn();
}

void TComm::PurgeOut() {
  if (impl_->Open()) impl_->port->PurgeOut();
}

void TComm::SetDTR() {
  if (!impl_->Open()) throw MakeCommError(ECommError::Kind::NotOpen, 0, DeviceName);
  impl_->port->SetDTR();
}
