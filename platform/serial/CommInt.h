// Serial port used for the device handshake and by the link worker.
// One interface; one implementation file per OS (CommInt_posix.cpp, CommInt_win32.cpp), and a
// network port (RFC 2217, CommInt_rfc2217.cpp) for a DeviceName "rfc2217://HOST:PORT". Tests
// may serve a port inside the process under a name of their own (LocalPort.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

enum TBaudRate { br115200, br3000000 };
enum TDatabits { da8 };
enum TParity { paNone };
enum TStopbits { sb10 };
enum TFlowControl { fcNone };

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

 private:
  void DropWake();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
