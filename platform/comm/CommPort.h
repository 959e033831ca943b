// What stands behind a TComm: the OS's serial port, or a network port (RFC 2217). TComm
// (CommInt.cpp) picks one at Open() by the device name and handles the closed state itself; the
// operations below are called only while the port is open. Internal to platform/.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "comm/Comm.h"

// Ends a port's wait at once from another thread (a job ended from outside, Ctrl-C, a window's
// close): a pipe (POSIX) or an event (Windows) that the wait watches beside the port. It stays
// signalled until the waiting thread clears it, so a signal that comes just before a wait is
// not lost. Per OS: PortWake_posix.cpp, PortWake_win32.cpp.
class TPortWake {
 public:
  // Throws ECommError for the device when the system gives no descriptor (or event).
  explicit TPortWake(const std::string& device);
  ~TPortWake();
  TPortWake(const TPortWake&) = delete;
  TPortWake& operator=(const TPortWake&) = delete;
  void Signal();  // any thread
  void Clear();   // the waiting thread, once it has seen the signal
  // What a wait watches: the pipe's read end, or the event's HANDLE.
  intptr_t Handle() const { return read_; }

 private:
  intptr_t read_ = -1;
  intptr_t write_ = -1;  // POSIX: the pipe's write end
};

class TPortBackend {
 public:
  virtual ~TPortBackend() = default;
  virtual void Open(const std::string& device, TBaudRate rate) = 0;  // throws ECommError
  virtual void Close() = 0;                                          // harmless when not open
  virtual bool IsOpen() const = 0;
  virtual int Write(const void* buf, int n) = 0;
  virtual int Read(void* buf, int n) = 0;
  virtual int InQueCount() = 0;
  // Sleeps until more than moreThan bytes wait, the port is gone, the wake set by SetWake is
  // signalled (true for these three) or timeoutMs has passed (false).
  virtual bool WaitForInput(int timeoutMs, int moreThan) = 0;
  virtual void PurgeIn() = 0;
  virtual void PurgeOut() = 0;
  virtual void SetDTR() = 0;
  // What the open descriptor is, as the system numbers its devices (Linux: "MAJ:MIN" from
  // fstat); empty where it does not tell or nothing is open.
  virtual std::string OpenedNode() const { return {}; }
  // Asked throughout Open(); see TComm::SetCancel.
  virtual void SetCancel(std::function<bool()> /*cancelled*/) {}
  // The wake its waits watch beside the port (set before Open(), lives longer than the port).
  // A backend without it leaves a waiting caller to look again after its own slice.
  virtual void SetWake(TPortWake* /*wake*/) {}
  // Ends a wait under way from another thread, for a backend that watches no TPortWake (one
  // served inside the process); any thread.
  virtual void Wake() {}
};

std::unique_ptr<TPortBackend> MakeSerialPort();  // SerialPort.h
std::unique_ptr<TPortBackend> MakeNetPort();     // CommInt_rfc2217.cpp
