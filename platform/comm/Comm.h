// What every kind of port behind a TComm shares (the OS's serial port, the network port, a port
// served inside the process) and what the port list knows of their names: the rates, the fixed
// settings, the network port's name and bounds, and the port error. Included by serial/, net/ and
// ports/, which include none of each other.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

enum TBaudRate { br115200, br3000000 };

constexpr uint32_t BaudValue(TBaudRate rate) { return rate == br3000000 ? 3000000 : 115200; }

// Fixed port settings (the tool has no configuration).
constexpr int kCommWriteTimeoutMs = 1000;  // a write gives up after this long
constexpr int kCommRxBufferBytes = 4096;   // driver receive buffer
constexpr int kCommTxBufferBytes = 2048;   // driver transmit buffer

// Network ports: the TCP connect (the name lookup included), and the server's answers to the
// port settings at Open(). A server may take seconds before it serves a client that comes right
// after another: python3-serial's RFC 2217 example takes the next one only when its reader's 3 s
// read timeout has run out; 5 s leaves 2 s beyond that for a slow network.
constexpr int kNetConnectTimeoutMs = 3000;
constexpr int kNetSetupTimeoutMs = 5000;
// The longest an Open() of a network port takes, whatever the peer does: the connect, the
// setup, and slack for a last pass of the receiver on a busy machine.
constexpr int kNetOpenMaxMs = kNetConnectTimeoutMs + kNetSetupTimeoutMs + 500;
// Close() waits this long at most for the server to hang up in turn: ser2net tells a client
// that comes before that "Port already in use".
constexpr int kNetCloseTimeoutMs = 1000;

// A port reached over the network through a serial device server (ser2net and the like).
inline constexpr char kNetPortPrefix[] = "rfc2217://";
inline bool IsNetPort(const std::string& name) { return name.rfind(kNetPortPrefix, 0) == 0; }

// A failure of the serial layer. what() is one plain sentence for the user that says what to do.
// A network port reports a bad name, an unknown host and a refused connection as NoSuchPort, a
// second client refused by the server as Busy, the lost connection as Gone, and no answer in
// time as Other; each with a sentence of its own.
class ECommError : public std::runtime_error {
 public:
  enum class Kind {
    NoSuchPort,        // the device does not exist (unplugged, wrong name)
    Busy,              // another program holds the port
    PermissionDenied,  // the user may not open it (Linux: not in the dialout group)
    Gone,              // the device disappeared while open
    NotOpen,           // an operation on a closed port
    Cancelled,         // the open was given up because the front end wants out (Ctrl-C, close)
    Other,
  };
  ECommError(Kind kind, int osError, const std::string& message)
      : std::runtime_error(message), kind_(kind), osError_(osError) {}
  Kind kind() const { return kind_; }
  int OsError() const { return osError_; }  // errno / GetLastError(), 0 when none

 private:
  Kind kind_;
  int osError_;
};
