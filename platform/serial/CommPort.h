// What stands behind a TComm: the OS's serial port, or a network port (RFC 2217). TComm
// (CommInt.cpp) picks one at Open() by the device name and handles the closed state itself; the
// operations below are called only while the port is open. Internal to platform/.
#pragma once

#include <memory>
#include <string>

#include "serial/CommInt.h"

class TPortBackend {
 public:
  virtual ~TPortBackend() = default;
  virtual void Open(const std::string& device, TBaudRate rate) = 0;  // throws ECommError
  virtual void Close() = 0;                                          // harmless when not open
  virtual bool IsOpen() const = 0;
  virtual int Write(const void* buf, int n) = 0;
  virtual int Read(void* buf, int n) = 0;
  virtual int InQueCount() = 0;
  virtual bool WaitForInput(int timeoutMs, int moreThan) = 0;
  virtual void PurgeIn() = 0;
  virtual void PurgeOut() = 0;
  virtual void SetDTR() = 0;
  // Asked throughout Open(); see TComm::SetCancel.
  virtual void SetCancel(std::function<bool()> /*cancelled*/) {}
};

// Waits up to timeoutMs until port.InQueCount() is above moreThan or negative (gone), asking
// every pollMs: for drivers that tell how much waits but cannot wait for a count themselves.
bool WaitForCount(TPortBackend& port, int timeoutMs, int moreThan, int pollMs);

std::unique_ptr<TPortBackend> MakeSerialPort();  // SerialPort.h
std::unique_ptr<TPortBackend> MakeNetPort();     // CommInt_rfc2217.cpp
