// Network port: a serial port of a device server (ser2net, serial device servers) reached over
// TCP with the Telnet COM port option (RFC 2217). The port settings go out at Open() and Open()
// returns once the server has confirmed the rate; data is 8-bit clean (Telnet BINARY both ways),
// with IAC doubled in both directions, and Telnet's own bytes never reach the caller.
// A peer may send faster than the caller reads: the input is held like a local driver's receive
// buffer, and no call stays in the receiver for longer than a few milliseconds.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "net/NetSocket.h"
#include "comm/CommError.h"
#include "comm/CommPort.h"
#include "system/Deadline.h"

using plat::MsLeft;

namespace {
// Telnet.
constexpr uint8_t kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251, kSb = 250,
                  kSe = 240;
constexpr uint8_t kOptBinary = 0, kOptSuppressGoAhead = 3, kOptComPort = 44;
// COM port option commands, client to server; the server answers with the same code + 100.
constexpr uint8_t kSetBaudrate = 1, kSetDatasize = 2, kSetParity = 3, kSetStopsize = 4,
                  kSetControl = 5, kPurgeData = 12;
constexpr uint8_t kServerReply = 100;
constexpr uint8_t kDataBits8 = 8, kParityNone = 1, kStopBits1 = 1;
constexpr uint8_t kControlNoFlow = 1, kControlDtrOn = 8, kControlDtrOff = 9, kControlRtsOff = 12;
constexpr uint8_t kPurgeReceive = 1, kPurgeTransmit = 2, kPurgeBoth = 3;

constexpr size_t kSubnegMaxBytes = 64;      // longer subnegotiations are skipped, not kept
constexpr size_t kServerTextMaxBytes = 80;  // of what a server says before it hangs up
constexpr int kReceiveChunkBytes = 4096;
// One pass of the receiver takes at most this much from the socket, and stops after this long,
// so that a peer that floods cannot hold a call (or a deadline) up.
constexpr int kPumpMaxBytes = 4 * kReceiveChunkBytes;
constexpr auto kPumpMaxTime = std::chrono::milliseconds(5);

using Clock = std::chrono::steady_clock;

// "rfc2217://HOST:PORT", HOST a name, an IPv4 address or a bracketed IPv6 address.
bool ParseName(const std::string& name, std::string& host, uint16_t& port) {
  std::string rest = name.substr(std::strlen(kNetPortPrefix));
  size_t colon;
  if (!rest.empty() && rest[0] == '[') {
    const size_t close = rest.find(']');
    if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
      return false;
    host = rest.substr(1, close - 1);
    colon = close + 1;
  } else {
    colon = rest.rfind(':');
    if (colon == std::string::npos) return false;
    host = rest.substr(0, colon);
    if (host.find(':') != std::string::npos) return false;
  }
  const std::string digits = rest.substr(colon + 1);
  if (host.empty() || digits.empty() || digits.size() > 5) return false;
  unsigned long n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned long>(c - '0');
  }
  if (n == 0 || n > 65535) return false;
  port = static_cast<uint16_t>(n);
  return true;
}

class TNetPort : public TPortBackend {
 public:
  ~TNetPort() override { Close(); }
  void Open(const std::string& device, TBaudRate rate) override;
  void Close() override;
  bool IsOpen() const override { return sock_ != netsock::kNone; }
  int Write(const void* buf, int n) override;
  int Read(void* buf, int n) override;
  int InQueCount() override;
  bool WaitForInput(int timeoutMs, int moreThan) override;
  void PurgeIn() override;
  void PurgeOut() override;
  void SetDTR() override;
  void SetCancel(std::function<bool()> cancelled) override { cancelled_ = std::move(cancelled); }
  void SetWake(TPortWake* wake) override { wake_ = wake; }

 private:
  enum class Rx { Data, Iac, Verb, Sub, SubIac };

  netsock::Handle sock_ = netsock::kNone;
  std::string name_;
  bool gone_ = false;
  int lostError_ = 0;
  // Data received and not read yet: at most kCommRxBufferBytes, as in a local driver's receive
  // buffer; what comes beyond is dropped (an overrun), while Telnet's commands among it are still
  // taken.
  std::string in_;
  std::string out_;  // wire bytes owed to the server: answers, commands, half an IAC pair
  // Receiver.
  Rx rx_ = Rx::Data;
  uint8_t verb_ = 0;
  std::string sub_;
  // Data before the server's answer to our purge of its receive buffer is stale.
  int purgesPending_ = 0;
  bool setUp_ = false;      // the rate and the purge at open confirmed
  std::string serverText_;  // data received before: a server's words before it hangs up
  // Negotiation state, per option: what we asked for or answered last.
  bool will_[256] = {}, do_[256] = {}, wont_[256] = {}, dont_[256] = {};
  bool comPortRefused_ = false;
  bool baudAnswered_ = false;
  uint32_t baudAnswer_ = 0;
  std::function<bool()> cancelled_;
  TPortWake* wake_ = nullptr;

  bool Cancelled() const { return cancelled_ && cancelled_(); }

  ECommError LostError() const {
    return MakeNetError(TNetFailure::Lost, name_, lostError_,
                        lostError_ ? CommOsText(lostError_) : std::string());
  }
  void Lose(int osError) {
    if (!gone_) lostError_ = osError;
    gone_ = true;
  }
  void Owe(std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) out_ += static_cast<char>(b);
  }
  void OweCommand(uint8_t command, const uint8_t* value, size_t n);
  void OweCommand(uint8_t command, uint8_t value) { OweCommand(command, &value, 1); }
  void SendOwed();  // as much of out_ as the socket takes now
  void Pump();      // everything received so far, through the receiver
  void Receive(const char* p, int n);
  void OnVerb(uint8_t verb, uint8_t option);
  void OnSubnegotiation();
  void OnData(char c);
};

void TNetPort::OweCommand(uint8_t command, const uint8_t* value, size_t n) {
  Owe({kIac, kSb, kOptComPort, command});
  for (size_t i = 0; i < n; ++i) {
    out_ += static_cast<char>(value[i]);
    if (value[i] == kIac) out_ += static_cast<char>(kIac);
  }
  Owe({kIac, kSe});
}

void TNetPort::SendOwed() {
  while (!out_.empty() && !gone_) {
    int err = 0;
    int sent = netsock::Send(sock_, out_.data(), static_cast<int>(out_.size()), err);
    if (sent < 0) return Lose(err);
    if (sent == 0) return;
    out_.erase(0, static_cast<size_t>(sent));
  }
}

void TNetPort::Pump() {
  char buf[kReceiveChunkBytes];
  const auto until = Clock::now() + kPumpMaxTime;
  for (int taken = 0; !gone_ && taken < kPumpMaxBytes && Clock::now() < until;) {
    int err = 0;
    int r = netsock::Receive(sock_, buf, sizeof buf, err);
    if (r > 0) {
      Receive(buf, r);
      taken += r;
      continue;
    }
    if (r == -1) Lose(0);
    if (r == -2) Lose(err);
    break;
  }
  SendOwed();
}

void TNetPort::Receive(const char* p, int n) {
  for (int i = 0; i < n; ++i) {
    const uint8_t c = static_cast<uint8_t>(p[i]);
    switch (rx_) {
      case Rx::Data:
        if (c == kIac)
          rx_ = Rx::Iac;
        else
          OnData(static_cast<char>(c));
        break;
      case Rx::Iac:
        if (c == kIac) {
          OnData(static_cast<char>(c));
          rx_ = Rx::Data;
        } else if (c >= kWill && c <= kDont) {
          verb_ = c;
          rx_ = Rx::Verb;
        } else if (c == kSb) {
          sub_.clear();
          rx_ = Rx::Sub;
        } else {
          rx_ = Rx::Data;  // NOP, GA, DM, ...: nothing for a serial port
        }
        break;
      case Rx::Verb:
        OnVerb(verb_, c);
        rx_ = Rx::Data;
        break;
      case Rx::Sub:
        if (c == kIac)
          rx_ = Rx::SubIac;
        else if (sub_.size() < kSubnegMaxBytes)
          sub_ += static_cast<char>(c);
        break;
      case Rx::SubIac:
        if (c == kSe) {
          OnSubnegotiation();
          rx_ = Rx::Data;
        } else {
          if (sub_.size() < kSubnegMaxBytes) sub_ += static_cast<char>(c);  // IAC IAC: 255
          rx_ = Rx::Sub;
        }
        break;
    }
  }
}

void TNetPort::OnData(char c) {
  if (!setUp_) {
    if (serverText_.size() < kServerTextMaxBytes && c >= ' ' && c <= '~') serverText_ += c;
    return;
  }
  if (purgesPending_ == 0 && in_.size() < static_cast<size_t>(kCommRxBufferBytes)) in_ += c;
}

// The options we use: BINARY and SUPPRESS-GO-AHEAD both ways, COM-PORT on our side. Everything
// else is refused once; an option already in the state asked for is not answered again.
void TNetPort::OnVerb(uint8_t verb, uint8_t option) {
  const bool ours = option == kOptBinary || option == kOptSuppressGoAhead || option == kOptComPort;
  const bool theirs = option == kOptBinary || option == kOptSuppressGoAhead;
  switch (verb) {
    case kDo:
      if (ours && !will_[option]) {
        will_[option] = true;
        Owe({kIac, kWill, option});
      } else if (!ours && !wont_[option]) {
        wont_[option] = true;
        Owe({kIac, kWont, option});
      }
      break;
    case kDont:
      if (option == kOptComPort) comPortRefused_ = true;
      if (will_[option]) {
        will_[option] = false;
        Owe({kIac, kWont, option});
      }
      break;
    case kWill:
      if (theirs && !do_[option]) {
        do_[option] = true;
        Owe({kIac, kDo, option});
      } else if (!theirs && !dont_[option]) {
        dont_[option] = true;
        Owe({kIac, kDont, option});
      }
      break;
    case kWont:
      if (do_[option]) {
        do_[option] = false;
        Owe({kIac, kDont, option});
      }
      break;
  }
}

void TNetPort::OnSubnegotiation() {
  if (sub_.size() < 2 || static_cast<uint8_t>(sub_[0]) != kOptComPort) return;
  const uint8_t code = static_cast<uint8_t>(sub_[1]);
  const std::string value = sub_.substr(2);
  if (code == kServerReply + kSetBaudrate && value.size() >= 4) {
    baudAnswer_ = 0;
    for (int i = 0; i < 4; ++i) baudAnswer_ = (baudAnswer_ << 8) | static_cast<uint8_t>(value[i]);
    baudAnswered_ = true;
  } else if (code == kServerReply + kPurgeData && !value.empty()) {
    const uint8_t what = static_cast<uint8_t>(value[0]);
    if ((what == kPurgeReceive || what == kPurgeBoth) && purgesPending_ > 0) --purgesPending_;
  }
  // Data is kept from here on: after the purge at open, and at the rate asked for (ser2net
  // confirms the rate after the purge).
  if (!setUp_ && baudAnswered_ && purgesPending_ == 0) setUp_ = true;
  // Line and modem state notices, and the answers to the other settings, change nothing here.
}

void TNetPort::Open(const std::string& device, TBaudRate rate) {
  name_ = device;
  std::string host;
  uint16_t port = 0;
  if (!ParseName(device, host, port)) throw MakeNetError(TNetFailure::BadName, device, 0, "");
  if (Cancelled()) throw MakeCommError(ECommError::Kind::Cancelled, 0, device);
  netsock::Connected c = netsock::Connect(host, port, kNetConnectTimeoutMs, cancelled_);
  switch (c.failure) {
    case netsock::Failure::None:
      break;
    case netsock::Failure::Cancelled:
      throw MakeCommError(ECommError::Kind::Cancelled, 0, device);
    case netsock::Failure::NoSuchHost:
      throw MakeNetError(TNetFailure::NoSuchHost, device, c.osError, c.osText, host);
    case netsock::Failure::Refused:
      throw MakeNetError(TNetFailure::Refused, device, c.osError, "", host);
    case netsock::Failure::NoAnswer:
      throw MakeNetError(TNetFailure::NoAnswer, device, c.osError, c.osText);
    case netsock::Failure::Other:
      throw MakeNetError(TNetFailure::ServerClosed, device, c.osError, c.osText);
  }
  sock_ = c.sock;

  // Our options first, then the settings; the purge of both buffers drops what the device sent
  // while nobody listened, and everything received before its answer.
  will_[kOptComPort] = will_[kOptBinary] = will_[kOptSuppressGoAhead] = true;
  do_[kOptBinary] = do_[kOptSuppressGoAhead] = true;
  Owe({kIac, kWill, kOptComPort, kIac, kWill, kOptBinary, kIac, kDo, kOptBinary, kIac, kWill,
       kOptSuppressGoAhead, kIac, kDo, kOptSuppressGoAhead});
  const uint32_t baud = BaudValue(rate);
  const uint8_t baudBytes[4] = {static_cast<uint8_t>(baud >> 24), static_cast<uint8_t>(baud >> 16),
                                static_cast<uint8_t>(baud >> 8), static_cast<uint8_t>(baud)};
  OweCommand(kSetBaudrate, baudBytes, sizeof baudBytes);
  OweCommand(kSetDatasize, kDataBits8);
  OweCommand(kSetParity, kParityNone);
  OweCommand(kSetStopsize, kStopBits1);
  OweCommand(kSetControl, kControlNoFlow);
  // As on a local port both lines start low; DTR is raised on demand.
  OweCommand(kSetControl, kControlDtrOff);
  OweCommand(kSetControl, kControlRtsOff);
  OweCommand(kPurgeData, kPurgeBoth);
  purgesPending_ = 1;

  // A server that failed the setup is not waited for.
  auto drop = [&] {
    netsock::Close(sock_);
    sock_ = netsock::kNone;
  };
  auto fail = [&](TNetFailure failure, const std::string& detail = {}) {
    const int err = gone_ ? lostError_ : 0;
    drop();
    return MakeNetError(failure, device, err, "", detail);
  };
  const auto deadline = Clock::now() + std::chrono::milliseconds(kNetSetupTimeoutMs);
  for (;;) {
    if (Cancelled()) {
      drop();
      throw MakeCommError(ECommError::Kind::Cancelled, 0, device);
    }
    Pump();
    if (gone_ || comPortRefused_ || setUp_) break;
    const int left = MsLeft(deadline);
    if (left == 0) break;
    netsock::Wait(sock_, !out_.empty(), std::min(left, netsock::kCancelPollMs));
  }
  // A server that hangs up right after a whole setup: the setup stands, and the loss shows at the
  // next use of the port as the device gone, like an unplug just after the open.
  if (setUp_ && !comPortRefused_ && baudAnswer_ == baud) return;
  // ser2net answers a second client with "Port already in use" and hangs up.
  if (gone_)
    throw fail(serverText_.find("in use") != std::string::npos ? TNetFailure::ServerBusy
                                                               : TNetFailure::ServerClosed,
               serverText_);
  if (comPortRefused_) throw fail(TNetFailure::NoPortControl);
  if (!setUp_) throw fail(TNetFailure::NoSetup);
  if (baudAnswer_ != baud) throw fail(TNetFailure::BaudRefused, std::to_string(baud));
}

void TNetPort::Close() {
  if (sock_ == netsock::kNone) return;
  // The end of our side, then what the server still sends up to the end of its side: the server
  // writes what it has to the device and lets the port go before it hangs up, so the next Open()
  // finds the port free. Closing with unread input would reset the connection instead.
  if (!gone_) {
    Pump();
    netsock::ShutdownSend(sock_);
    const auto deadline = Clock::now() + std::chrono::milliseconds(kNetCloseTimeoutMs);
    for (int left = kNetCloseTimeoutMs; !gone_ && left > 0; left = MsLeft(deadline)) {
      netsock::Wait(sock_, false, left);
      Pump();
    }
  }
  netsock::Close(sock_);
  sock_ = netsock::kNone;
}

int TNetPort::Write(const void* buf, int n) {
  if (!gone_) Pump();
  if (gone_) throw LostError();
  if (n <= 0) return 0;
  const uint8_t* src = static_cast<const uint8_t*>(buf);
  const size_t owed = out_.size();
  std::string wire = out_;
  for (int i = 0; i < n; ++i) {
    wire += static_cast<char>(src[i]);
    if (src[i] == kIac) wire += static_cast<char>(kIac);
  }
  out_.clear();
  const auto deadline = Clock::now() + std::chrono::milliseconds(kCommWriteTimeoutMs);
  size_t sent = 0;
  while (sent < wire.size()) {
    int err = 0;
    const int r =
        netsock::Send(sock_, wire.data() + sent, static_cast<int>(wire.size() - sent), err);
    if (r < 0) {
      Lose(err);
      throw LostError();
    }
    sent += static_cast<size_t>(r);
    if (sent == wire.size()) break;
    const int left = MsLeft(deadline);
    if (left == 0) break;  // the server took no more within the write timeout
    netsock::Wait(sock_, true, left);
  }
  if (sent < owed) {  // not even our owed bytes went: they stay owed, no data went out
    out_ = wire.substr(sent, owed - sent);
    return 0;
  }
  // The caller's bytes that went out; an IAC pair cut in half is owed its second byte.
  size_t wirePos = owed;
  int done = 0;
  while (done < n && wirePos < sent) {
    const size_t len = src[done] == kIac ? 2 : 1;
    if (wirePos + len > sent) out_ = std::string(1, static_cast<char>(kIac));
    wirePos += len;
    ++done;
  }
  return done;
}

int TNetPort::Read(void* buf, int n) {
  if (n <= 0) return 0;
  Pump();
  if (in_.empty()) {
    if (gone_) throw LostError();
    return 0;
  }
  const size_t got = std::min(in_.size(), static_cast<size_t>(n));
  std::memcpy(buf, in_.data(), got);
  in_.erase(0, got);
  return static_cast<int>(got);
}

int TNetPort::InQueCount() {
  Pump();
  return gone_ ? -1 : static_cast<int>(in_.size());
}

// Sleeps in the socket between arrivals, beside the wake; the count is judged on in_.
bool TNetPort::WaitForInput(int timeoutMs, int moreThan) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  for (;;) {
    Pump();
    if (gone_ || static_cast<int>(in_.size()) > moreThan) return true;
    const int left = plat::MsLeftUp(deadline);
    if (left == 0) return false;
    if (netsock::WaitOrWake(sock_, wake_ ? wake_->Handle() : -1, left) == netsock::Woken::Wake) {
      wake_->Clear();
      return true;
    }
  }
}

// The server's receive buffer holds what the device sent; data still on its way over the
// network is dropped up to the server's answer.
void TNetPort::PurgeIn() {
  Pump();
  in_.clear();
  if (gone_) return;
  OweCommand(kPurgeData, kPurgeReceive);
  ++purgesPending_;  // the server answered the purge at Open(): it answers this one too
  SendOwed();
}

void TNetPort::PurgeOut() {
  if (gone_) return;
  OweCommand(kPurgeData, kPurgeTransmit);
  SendOwed();
}

// Not waited for: a server whose port has no modem lines (a pseudo-terminal behind ser2net)
// does not confirm it, which is no fault.
void TNetPort::SetDTR() {
  if (gone_) throw LostError();
  OweCommand(kSetControl, kControlDtrOn);
  SendOwed();
}
}  // namespace

std::unique_ptr<TPortBackend> MakeNetPort() { return std::make_unique<TNetPort>(); }
