// Win32 serial port: exclusive handle, raw 8N1, reads that return at once with what has arrived.
#include <windows.h>

#include <string>

#include "serial/CommError.h"
#include "serial/CommInt.h"
#include "serial/SerialPort.h"

namespace {
// Step of WaitForInput: ClearCommError only tells how much waits, it cannot wait itself.
constexpr int kInputPollMs = 1;

const char kDevicePrefix[] = "\\\\.\\";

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

}  // namespace

// Windows answers access denied for a held port, so the serial port never raises this kind.
const char kCommPermissionAdvice[] =
    "ask for the right to use the port, or log in as a user who has it.";

// "COM3" rather than "\\.\COM3": the name the user picked from the list.
std::string CommShownName(const std::string& device) {
  const std::string prefix = kDevicePrefix;
  return device.compare(0, prefix.size(), prefix) == 0 ? device.substr(prefix.size()) : device;
}

// The system's own text for an error code, without the trailing full stop and line break.
std::string CommOsText(int osError) {
  const DWORD err = static_cast<DWORD>(osError);
  char* text = nullptr;
  DWORD n = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, err, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<char*>(&text), 0,
      nullptr);
  std::string message = n && text ? std::string(text, n) : std::string();
  if (text) ::LocalFree(text);
  while (!message.empty() && (message.back() == '\r' || message.back() == '\n' ||
                              message.back() == ' ' || message.back() == '.'))
    message.pop_back();
  return message.empty() ? "error " + std::to_string(err) : message;
}

// The failure of an I/O call on an open port: a USB adapter pulled out answers this way.
ECommError TSerialPort::Lost(int osError) {
  gone_ = true;
  return MakeCommError(ECommError::Kind::Gone, osError, device_);
}

void TSerialPort::PurgeIn() { ::PurgeComm(Handle(), PURGE_RXABORT | PURGE_RXCLEAR); }
void TSerialPort::PurgeOut() { ::PurgeComm(Handle(), PURGE_TXABORT | PURGE_TXCLEAR); }

void TSerialPort::Open(const std::string& device, TBaudRate rate) {
  device_ = device;
  gone_ = false;
  HANDLE h = ::CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = ::GetLastError();
    throw MakeError(KindOfOpenError(err), err, device);
  }
  auto fail = [&](ECommError::Kind kind) {
    DWORD err = ::GetLastError();
    ::CloseHandle(h);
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

  // The driver keeps what arrived before the open; a stale reply must never be taken for the
  // answer to a new request.
  ::PurgeComm(h, PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR);
  DWORD errors = 0;
  ::ClearCommError(h, &errors, nullptr);
  handle_ = reinterpret_cast<intptr_t>(h);
}

void TSerialPort::Close() {
  if (!IsOpen()) return;
  ::CloseHandle(Handle());
  handle_ = kNoHandle;
  gone_ = false;
}

int TSerialPort::Write(const void* buf, int n) {
  if (gone_) throw MakeError(ECommError::Kind::Gone, ERROR_DEVICE_NOT_CONNECTED, device_);
  if (n <= 0) return 0;
  // One call: the write timeout ends it after kCommWriteTimeoutMs with what went out.
  DWORD written = 0;
  if (!::WriteFile(Handle(), buf, static_cast<DWORD>(n), &written, nullptr))
    throw Lost(static_cast<int>(::GetLastError()));
  return static_cast<int>(written);
}

int TSerialPort::Read(void* buf, int n) {
  if (gone_) throw MakeError(ECommError::Kind::Gone, ERROR_DEVICE_NOT_CONNECTED, device_);
  if (n <= 0) return 0;
  DWORD got = 0;
  if (!::ReadFile(Handle(), buf, static_cast<DWORD>(n), &got, nullptr))
    throw Lost(static_cast<int>(::GetLastError()));
  return static_cast<int>(got);
}

int TSerialPort::InQueCount() {
  if (gone_) return -1;
  DWORD errors = 0;
  COMSTAT stat{};
  if (!::ClearCommError(Handle(), &errors, &stat)) {
    gone_ = true;
    return -1;
  }
  return static_cast<int>(stat.cbInQue);
}

bool TSerialPort::WaitForInput(int timeoutMs, int moreThan) {
  return WaitForCount(*this, timeoutMs, moreThan, kInputPollMs);
}

void TSerialPort::SetDTR() {
  if (::EscapeCommFunction(Handle(), SETDTR)) return;
  DWORD err = ::GetLastError();
  // A port without modem lines (some virtual ports) does not support it: not a fault.
  if (err == ERROR_NOT_SUPPORTED) return;
  throw MakeError(ECommError::Kind::Other, err, device_);
}
