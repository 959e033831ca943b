// The wake beside a port's wait on Windows: an event the wait watches with the port's own.
#include <windows.h>

#include <string>

#include "comm/CommError.h"
#include "comm/CommPort.h"

// A manual-reset event: it stays set until the waiting thread clears it.
TPortWake::TPortWake(const std::string& device) {
  HANDLE e = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!e) throw MakeCommError(ECommError::Kind::Other, static_cast<int>(::GetLastError()), device);
  read_ = reinterpret_cast<intptr_t>(e);
}

TPortWake::~TPortWake() { ::CloseHandle(reinterpret_cast<HANDLE>(read_)); }
void TPortWake::Signal() { ::SetEvent(reinterpret_cast<HANDLE>(read_)); }
void TPortWake::Clear() { ::ResetEvent(reinterpret_cast<HANDLE>(read_)); }
