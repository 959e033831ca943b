// Win32 serial port: exclusive handle, raw 8N1, reads that return at once with what has arrived.
#include <windows.h>

#include <string>

#include "comm/CommError.h"
#include "serial/CommInt.h"
#include "serial/SerialPort.h"
#include "system/Deadline.h"

namespace {

// Wine refuses a new WaitCommEvent (invalid parameter) for a moment after the last one ended,
// while its own thread for that wait finishes; the wait then sleeps this long and asks again.
constexpr DWORD kCommWaitRefusedMs = 2;

ECommError MakeError(ECommError::Kind kind, DWORD err, const std::string& device) {
  return MakeCommError(kind, static_cast<int>(err), device);
}

ECommError::Kind KindOfOpenError(DWORD err) {
  switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:  // also the bare prefix of an empty port list
    case ERROR_BAD_PATHNAME:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_DEVICE_NOT_CONNECTED:
      return ECommError::Kind::NoSuchPort;
    case ERROR_ACCESS_DENIED:  // the serial driver's answer while another handle is open
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
      return ECommError::Kind::Busy;
    default:
      return ECommError::Kind::Other;
  }
}

// Completes an overlapped call on the port: true with its byte count, false with the error in
// GetLastError(). Every call waits for its own end: the OVERLAPPED lives on the caller's stack.
bool Finish(HANDLE h, BOOL started, OVERLAPPED& ov, DWORD& n) {
  n = 0;
  if (!started && ::GetLastError() != ERROR_IO_PENDING) return false;
  return ::GetOverlappedResult(h, &ov, &n, TRUE) != 0;
}
}  // namespace

// The failure of an I/O call on an open port: a USB adapter pulled out answers this way.
void TSerialPort::MarkGone(int osError) {
  if (goneError_ == 0) goneError_ = osError != 0 ? osError : ERROR_DEVICE_NOT_CONNECTED;
}

ECommError TSerialPort::Lost(int osError) {
  MarkGone(osError);
  return MakeCommError(ECommError::Kind::Gone, goneError_, device_);
}

void TSerialPort::PurgeIn() {
  in_.clear();
  ::PurgeComm(Handle(), PURGE_RXABORT | PURGE_RXCLEAR);
}
void TSerialPort::PurgeOut() { ::PurgeComm(Handle(), PURGE_TXABORT | PURGE_TXCLEAR); }

void TSerialPort::Open(const std::string& device, TBaudRate rate) {
  device_ = device;
  goneError_ = 0;
  // Overlapped: a wait for input sleeps in WaitCommEvent beside the wake event.
  HANDLE h = ::CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = ::GetLastError();
    throw MakeError(KindOfOpenError(err), err, device);
  }
  HANDLE io = nullptr;
  HANDLE waitIo = nullptr;
  auto fail = [&](ECommError::Kind kind) {
    DWORD err = ::GetLastError();
    ::CloseHandle(h);
    if (io) ::CloseHandle(io);
    if (waitIo) ::CloseHandle(waitIo);
    return MakeError(kind, err, device);
  };

  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  // A device that has no comm state (a file, a printer) is no serial port.
  if (!::GetCommState(h, &dcb)) throw fail(ECommError::Kind::NoSuchPort);
  dcb.BaudRate = BaudValue(rate);
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fBinary = TRUE;
  dcb.fParity = FALSE;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDtrControl = DTR_CONTROL_DISABLE;  // both lines start low; DTR is raised on demand
  dcb.fRtsControl = RTS_CONTROL_DISABLE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fTXContinueOnXoff = TRUE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fErrorChar = FALSE;
  dcb.fNull = FALSE;
  dcb.fAbortOnError = FALSE;  // a framing error must not stall every later read and write
  if (!::SetCommState(h, &dcb)) throw fail(ECommError::Kind::Other);

  // Sizes are a request the driver may round or refuse; the port works with its own sizes too.
  (void)::SetupComm(h, kCommRxBufferBytes, kCommTxBufferBytes);

  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = MAXDWORD;  // with both totals 0: return at once with what waits
  timeouts.ReadTotalTimeoutMultiplier = 0;
  timeouts.ReadTotalTimeoutConstant = 0;
  timeouts.WriteTotalTimeoutMultiplier = 0;
  timeouts.WriteTotalTimeoutConstant = kCommWriteTimeoutMs;
  if (!::SetCommTimeouts(h, &timeouts)) throw fail(ECommError::Kind::Other);
  if (!::SetCommMask(h, EV_RXCHAR)) throw fail(ECommError::Kind::Other);
  io = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!io) throw fail(ECommError::Kind::Other);
  waitIo = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!waitIo) throw fail(ECommError::Kind::Other);

  // The driver keeps what arrived before the open; a stale reply must never be taken for the
  // answer to a new request.
  ::PurgeComm(h, PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR);
  DWORD errors = 0;
  ::ClearCommError(h, &errors, nullptr);
  in_.clear();
  ioEvent_ = reinterpret_cast<intptr_t>(io);
  waitEvent_ = reinterpret_cast<intptr_t>(waitIo);
  handle_ = reinterpret_cast<intptr_t>(h);
}

void TSerialPort::Close() {
  if (!IsOpen()) return;
  ::CloseHandle(Handle());
  ::CloseHandle(reinterpret_cast<HANDLE>(ioEvent_));
  ::CloseHandle(reinterpret_cast<HANDLE>(waitEvent_));
  ioEvent_ = 0;
  waitEvent_ = 0;
  handle_ = kNoHandle;
  goneError_ = 0;
  in_.clear();
}

int TSerialPort::Write(const void* buf, int n) {
  if (Gone()) throw MakeError(ECommError::Kind::Gone, static_cast<DWORD>(goneError_), device_);
  if (n <= 0) return 0;
  // One call: the write timeout ends it after kCommWriteTimeoutMs with what went out.
  OVERLAPPED ov{};
  ov.hEvent = reinterpret_cast<HANDLE>(ioEvent_);
  DWORD written = 0;
  if (!Finish(Handle(), ::WriteFile(Handle(), buf, static_cast<DWORD>(n), nullptr, &ov), ov,
              written))
    throw Lost(static_cast<int>(::GetLastError()));
  return static_cast<int>(written);
}

int TSerialPort::Read(void* buf, int n) {
  if (Gone()) throw MakeError(ECommError::Kind::Gone, static_cast<DWORD>(goneError_), device_);
  if (n <= 0) return 0;
  const int held = FromBuffer(buf, n);
  if (held == n) return held;
  // Only what the driver holds is asked for: an overlapped read of an empty queue is not sure to
  // end at once whatever the timeouts say (Wine's stays pending), and this read never waits.
  DWORD errors = 0;
  COMSTAT stat{};
  if (!::ClearCommError(Handle(), &errors, &stat)) {
    if (held > 0) return held;  // the loss shows at the next call
    throw Lost(static_cast<int>(::GetLastError()));
  }
  const DWORD room = static_cast<DWORD>(n - held);
  const DWORD want = stat.cbInQue < room ? stat.cbInQue : room;
  if (want == 0) return held;
  OVERLAPPED ov{};
  ov.hEvent = reinterpret_cast<HANDLE>(ioEvent_);
  DWORD got = 0;
  if (!Finish(Handle(), ::ReadFile(Handle(), static_cast<char*>(buf) + held, want, nullptr, &ov),
              ov, got)) {
    if (held > 0) return held;  // the loss shows at the next call
    throw Lost(static_cast<int>(::GetLastError()));
  }
  return held + static_cast<int>(got);
}

void TSerialPort::Take() {
  char buf[kCommRxBufferBytes];
  while (!Gone() && in_.size() < static_cast<size_t>(kCommRxBufferBytes)) {
    DWORD errors = 0;
    COMSTAT stat{};
    if (!::ClearCommError(Handle(), &errors, &stat)) {
      MarkGone(static_cast<int>(::GetLastError()));
      return;
    }
    const DWORD room = static_cast<DWORD>(kCommRxBufferBytes - in_.size());
    const DWORD want = stat.cbInQue < room ? stat.cbInQue : room;
    if (want == 0) return;
    OVERLAPPED ov{};
    ov.hEvent = reinterpret_cast<HANDLE>(ioEvent_);
    DWORD got = 0;
    if (!Finish(Handle(), ::ReadFile(Handle(), buf, want, nullptr, &ov), ov, got)) {
      MarkGone(static_cast<int>(::GetLastError()));
      return;
    }
    if (got == 0) return;
    in_.append(buf, got);
  }
}

int TSerialPort::InQueCount() {
  if (Gone()) return -1;
  DWORD errors = 0;
  COMSTAT stat{};
  if (!::ClearCommError(Handle(), &errors, &stat)) {
    MarkGone(static_cast<int>(::GetLastError()));
    return -1;
  }
  return static_cast<int>(in_.size() + stat.cbInQue);
}

// The driver only tells how much waits; each arrival is taken into in_ and the count judged
// there. Between arrivals the wait sleeps in an overlapped WaitCommEvent (EV_RXCHAR) beside the
// wake event, with the time left.
bool TSerialPort::WaitForInput(int timeoutMs, int moreThan) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    if (Gone()) return true;
    Take();
    if (Gone() || static_cast<int>(in_.size()) > moreThan) return true;
    const bool full = in_.size() >= static_cast<size_t>(kCommRxBufferBytes);
    if (full && InQueCount() > moreThan) return true;
    const int left = plat::MsLeftUp(deadline);
    if (left == 0) return false;
    HANDLE wake = wake_ ? reinterpret_cast<HANDLE>(wake_->Handle()) : nullptr;
    if (full) {  // nothing more is taken: only the wake or the time ends the wait
      if (!wake) {
        ::Sleep(static_cast<DWORD>(left));
      } else if (::WaitForSingleObject(wake, static_cast<DWORD>(left)) == WAIT_OBJECT_0) {
        wake_->Clear();
        return true;
      }
      continue;
    }
    OVERLAPPED ov{};
    ov.hEvent = reinterpret_cast<HANDLE>(waitEvent_);
    DWORD mask = 0;
    if (::WaitCommEvent(Handle(), &mask, &ov)) continue;  // a character came already
    const DWORD started = ::GetLastError();
    if (started == ERROR_INVALID_PARAMETER) {
      const DWORD pause = static_cast<DWORD>(left) < kCommWaitRefusedMs ? static_cast<DWORD>(left)
                                                                        : kCommWaitRefusedMs;
      if (wake && ::WaitForSingleObject(wake, pause) == WAIT_OBJECT_0) {
        wake_->Clear();
        return true;
      }
      if (!wake) ::Sleep(pause);
      continue;
    }
    if (started != ERROR_IO_PENDING) {
      MarkGone(static_cast<int>(started));
      return true;
    }
    // A character that came between the look above and the start of the wait.
    DWORD errors = 0;
    COMSTAT stat{};
    const bool arrived = ::ClearCommError(Handle(), &errors, &stat) && stat.cbInQue > 0;
    DWORD r = WAIT_OBJECT_0;
    if (!arrived) {
      HANDLE both[2] = {ov.hEvent, wake};
      r = ::WaitForMultipleObjects(wake ? 2 : 1, both, FALSE, static_cast<DWORD>(left));
    }
    // A wait still pending is ended by setting the mask again, as documented for WaitCommEvent:
    // it then ends at once with no event. CancelIo does not end it under Wine, whose wait is a
    // thread that runs on until the next character: a silent device kept the wait, and so the
    // abort, the close and the run, waiting for ever.
    if (r != WAIT_OBJECT_0 || arrived) ::SetCommMask(Handle(), EV_RXCHAR);
    DWORD unused = 0;
    (void)::GetOverlappedResult(Handle(), &ov, &unused, TRUE);  // over before ov goes
    if (r == WAIT_OBJECT_0 + 1) {
      wake_->Clear();
      return true;
    }
  }
}

// A COM number is tied to its device instance: the name's identity (SetupAPI) is the one.
std::string TSerialPort::OpenedNode() const { return {}; }

void TSerialPort::SetDTR() {
  if (::EscapeCommFunction(Handle(), SETDTR)) return;
  DWORD err = ::GetLastError();
  // A port without modem lines (some virtual ports) does not support it: not a fault.
  if (err == ERROR_NOT_SUPPORTED) return;
  throw MakeError(ECommError::Kind::Other, err, device_);
}
