// Serial port used for the device handshake and by the link worker.
// One interface; one implementation file per OS (CommInt_posix.cpp, CommInt_win32.cpp), and a
// network port (RFC 2217, CommInt_rfc2217.cpp) for a DeviceName "rfc2217://HOST:PORT". Tests
// may serve a port inside the process under a name of their own (LocalPort.h).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "comm/Comm.h"

enum TDatabits { da8 };
enum TParity { paNone };
enum TStopbits { sb10 };
enum TFlowControl { fcNone };

class TComm {
 public:
  TComm();
  ~TComm();  // closes the port
  TComm(const TComm&) = delete;
  TComm& operator=(const TComm&) = delete;

  // Settings: set while closed, they take effect at the next Open().
  std::string DeviceName;  // full device path, see DevicePath() in PortProbe.h
  TBaudRate BaudRate = br115200;
  TDatabits Databits = da8;
  TParity Parity = paNone;
  TStopbits Stopbits = sb10;
  TFlowControl FlowControl = fcNone;

  // Asked throughout Open() (a network port's connect and setup); once it answers true, Open()
  // gives up within a few milliseconds with ECommError Kind::Cancelled. Set before Open(); it is
  // called on the thread that opens, so it must be safe there (an atomic's load).
  void SetCancel(std::function<bool()> cancelled);

  // Opens exclusively; stale input is discarded. Throws ECommError.
  void Open();
  // Closes; harmless when not open.
  void Close();
  bool Enabled() const;  // open

  // Writes n bytes, waiting at most kCommWriteTimeoutMs; answers how many went out.
  // Throws ECommError when the port is not open or the device has gone.
  int Write(const void* buf, int n);
  // Reads at most n bytes that have already arrived; returns at once (0 when none).
  // Throws ECommError when the port is not open.
  int Read(void* buf, int n);
  // Bytes received and waiting; negative when the port is not open or the device has gone.
  int InQueCount();
  // Sleeps up to timeoutMs until more than moreThan bytes are waiting, or the port is not
  // open or the device has gone, or Wake() was called; true when one of these happened, false
  // on timeout. It wakes on input (each arrival is taken into the port's own buffer), never
  // on a clock of its own. One thread at a time waits on a port.
  bool WaitForInput(int timeoutMs, int moreThan = 0);
  // Ends the wait under way on another thread at once, or the next one when none is; any
  // thread, at any time while this TComm exists (a job ended from outside, Ctrl-C, close).
  void Wake();
  void PurgeIn();
  void PurgeOut();
  // Raises DTR. A port without modem lines (pseudo-terminal, some adapters) is not an error.
  void SetDTR();
  // What the open port is as the system numbers its devices (Linux: "MAJ:MIN"); empty where the
  // system does not tell, for a network port, or when not open.
  std::string OpenedNode() const;

 private:
  void DropWake();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
