// The OS's serial port behind a TComm, declared once; its calls are per OS (CommInt_posix.cpp,
// CommInt_win32.cpp). Internal to platform/serial.
#pragma once

#include <cstdint>
#include <string>

#include "comm/CommPort.h"

class TSerialPort final : public TPortBackend {
 public:
  ~TSerialPort() override { Close(); }
  void Open(const std::string& device, TBaudRate rate) override;
  void Close() override;
  bool IsOpen() const override { return handle_ != kNoHandle; }
  int Write(const void* buf, int n) override;
  int Read(void* buf, int n) override;
  int InQueCount() override;
  bool WaitForInput(int timeoutMs, int moreThan) override;
  void PurgeIn() override;
  void PurgeOut() override;
  void SetDTR() override;
  std::string OpenedNode() const override;
  void SetWake(TPortWake* wake) override { wake_ = wake; }

 private:
  // The open port: a file descriptor, or a Windows HANDLE (its INVALID_HANDLE_VALUE is -1 too).
  static constexpr intptr_t kNoHandle = -1;
  intptr_t handle_ = kNoHandle;
  // The OS error with which the device vanished while open (a USB adapter pulled out, a hangup);
  // 0 while it works. Kept so that every later call says the first cause.
  int goneError_ = 0;
  bool Gone() const { return goneError_ != 0; }
  void MarkGone(int osError);  // osError 0: the OS gave no code; the port's usual one stands in
  std::string device_;
  // Bytes the waits took from the driver and nobody has read yet, at most kCommRxBufferBytes: a
  // wait for "more than n" is decided on them and sleeps between arrivals.
  std::string in_;
  TPortWake* wake_ = nullptr;
  // Windows: the event of the overlapped reads and writes (the port is opened for overlapped
  // I/O), and one of the waits' own, so that a late end of a cancelled wait never signals a read.
  intptr_t ioEvent_ = 0;
  intptr_t waitEvent_ = 0;

  int Fd() const { return static_cast<int>(handle_); }               // POSIX
  void* Handle() const { return reinterpret_cast<void*>(handle_); }  // Windows
  // Marks the port gone: the error to throw for the failed call.
  ECommError Lost(int osError);
  // POSIX: the other end has hung up (Windows tells it by the failed call itself).
  bool HungUp() const;
  // Moves what the driver holds into in_ (room allowing); marks the port gone when it failed.
  void Take();
  // Copies up to n bytes of in_ into buf and drops them; how many.
  int FromBuffer(void* buf, int n);
};
