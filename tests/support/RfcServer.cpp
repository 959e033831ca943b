/*
 * Plays a TCP server on the loopback address from one background thread, which takes clients one
 * after another. The constructor has the port ready before the thread starts. Run then gives an
 * accepted client either to ServeRaw, which waits for given bytes and sends fixed pieces, or to
 * ServeAsDevice, a polling loop that parses Telnet and queues its replies in one output string.
 * The test's thread reads the recorded bytes under the mutex and the counters as atomics. The
 * destructor stops and joins the thread before it closes the listener.
 */
#include "RfcServer.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>

namespace qxtest {

namespace {
using namespace telnet;

// The socket calls that differ between Winsock and POSIX; a device behind the server (a
// pseudo-terminal) is for Linux only.
#ifdef _WIN32
using Socket = SOCKET;
static_assert(sizeof(intptr_t) >= sizeof(Socket), "the class keeps its sockets as intptr_t");
constexpr Socket kNoSocket = INVALID_SOCKET;
constexpr int kNoSignal = 0;
void CloseSocket(Socket s) { ::closesocket(s); }
int Poll(pollfd* p, int n, int ms) { return ::WSAPoll(p, static_cast<ULONG>(n), ms); }
bool WouldBlock() { return ::WSAGetLastError() == WSAEWOULDBLOCK; }
void NonBlocking(Socket s) {
  u_long on = 1;
  ::ioctlsocket(s, FIONBIO, &on);
}
Socket Listener() {
  WSADATA data;
  ::WSAStartup(MAKEWORD(2, 2), &data);
  return ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
}
Socket Accept(Socket l) { return ::accept(l, nullptr, nullptr); }
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
constexpr int kNoSignal = MSG_NOSIGNAL;
void CloseSocket(Socket s) { ::close(s); }
int Poll(pollfd* p, int n, int ms) { return ::poll(p, static_cast<nfds_t>(n), ms); }
// Must be asked right after the failed call, before another one overwrites errno. An interrupted
// call counts as one to try again, not as a lost client.
bool WouldBlock() { return errno == EAGAIN || errno == EINTR; }
void NonBlocking(Socket s) { ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK); }
Socket Listener() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
Socket Accept(Socket l) { return ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC); }
#endif
using Clock = std::chrono::steady_clock;

constexpr int kServerPollMs = 5;  // how soon the server sees that it is to stop
constexpr int kPieceGapMs = 2;    // raw pieces in segments of their own
constexpr size_t kKeptMaxBytes = 1 << 20;
constexpr size_t kFloodChunkBytes = 64 * 1024;
constexpr char kFloodByte = '#';  // neither IAC nor anything a reply starts with
constexpr char kDripByte = '.';
constexpr size_t kSubMaxBytes = 64;
// COM port option: client commands, and the server's answers (+100).
constexpr uint8_t kSetBaud = 1, kSetDataSize = 2, kSetParity = 3, kSetStopSize = 4, kSetControl = 5,
                  kPurge = 12, kReply = 100;

// The caller holds mutex_. The total stops at 1048576 bytes: with 1048570 kept, a block of 10 adds
// its first 6 and the rest is dropped.
void Keep(std::string& into, const char* p, size_t n) {
  if (into.size() < kKeptMaxBytes) into.append(p, std::min(n, kKeptMaxBytes - into.size()));
}

#ifndef _WIN32
speed_t SpeedOf(uint32_t baud) { return baud == 3000000 ? B3000000 : B115200; }
#endif

std::string Escaped(const char* p, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += p[i];
    if (static_cast<uint8_t>(p[i]) == IAC) s += static_cast<char>(IAC);
  }
  return s;
}

// Only the value is escaped, since the framing IACs must stay single. A purge answer with the
// value 3 gives 255 250 44 112 3 255 240.
std::string Sub(uint8_t code, const std::string& value) {
  return Bytes({IAC, SB, kComPort, code}) + Escaped(value.data(), value.size()) + Bytes({IAC, SE});
}
}  // namespace

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

// The rate travels high byte first: 115200 is 0x0001C200, sent as 0, 1, 194, 0.
std::string RfcAnswers(uint32_t baud) {
  return Bytes({IAC, DO, kComPort}) +
         Sub(kReply + kSetBaud, Bytes({int(baud >> 24), int((baud >> 16) & 255),
                                       int((baud >> 8) & 255), int(baud & 255)})) +
         Sub(kReply + kPurge, Bytes({3}));
}

const std::string kRfcPurgeBoth = Bytes({IAC, SB, kComPort, kPurge, 3, IAC, SE});

RfcServer::RfcServer(RfcScript script) : script_(std::move(script)) {
  listener_ = static_cast<intptr_t>(Listener());
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  const Socket l = static_cast<Socket>(listener_);
  ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  ::listen(l, script_.backlog);
  if (script_.accept) thread_ = std::thread([this] { Run(); });
}

RfcServer::~RfcServer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  CloseSocket(static_cast<Socket>(listener_));
#ifdef _WIN32
  ::WSACleanup();
#endif
}

std::string RfcServer::Received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

std::string RfcServer::Data() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return data_;
}

void RfcServer::Run() {
  while (!stop_) {
    pollfd p{static_cast<Socket>(listener_), POLLIN, 0};
    if (Poll(&p, 1, kServerPollMs) <= 0) continue;
    const Socket c = Accept(static_cast<Socket>(listener_));
    if (c == kNoSocket) continue;
    // Counted from 1 before the client is served: with faultyClient 2, the first client is served
    // without faults, the second and later ones with them.
    const int n = ++clients_;
    if (script_.after.empty() && script_.pieces.empty())
      ServeAsDevice(c, n >= script_.faultyClient);
    else
      ServeRaw(c);
    CloseSocket(c);
  }
}

void RfcServer::ServeRaw(intptr_t client) {
  const Socket c = static_cast<Socket>(client);
  auto take = [&] {  // false once the client has gone
    pollfd q{c, POLLIN, 0};
    if (Poll(&q, 1, kServerPollMs) <= 0) return true;
    char buf[512];
    const auto n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    Keep(received_, buf, static_cast<size_t>(n));
    return true;
  };
  // received_ is not cleared between clients, so bytes from an earlier one count in this search
  // too.
  while (!stop_ && Received().find(script_.after) == std::string::npos)
    if (!take()) return;
  for (const std::string& piece : script_.pieces) {
    ::send(c, piece.data(), static_cast<int>(piece.size()), kNoSignal);
    std::this_thread::sleep_for(std::chrono::milliseconds(kPieceGapMs));
  }
  while (!script_.hangUp && !stop_ && take()) {
  }
}

void RfcServer::ServeAsDevice(intptr_t client, bool faulty) {
  const Socket c = static_cast<Socket>(client);
  // A client that stops reading must not block send, or the loop would no longer see stop_, due
  // answers or the device.
  NonBlocking(c);
  int dev = -1;
#ifndef _WIN32
  if (!script_.device.empty()) {
    dev = ::open(script_.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios t{};
    if (dev >= 0 && ::tcgetattr(dev, &t) == 0) {
      ::cfmakeraw(&t);
      ::cfsetspeed(&t, B115200);
      ::tcsetattr(dev, TCSANOW, &t);
    }
  }
#endif
  std::string out, toDev;  // owed to the client, to the device
  struct Held {
    Clock::time_point due;
    std::string bytes;
    bool endsSetup;
  };
  // The same delay is added to a clock that never runs backwards, so the entries stand in order of
  // due time and looking at the front is enough.
  std::deque<Held> held;  // the setup's answers, while they are held back
  bool setUp = false, flooding = faulty && script_.floodInSetup, dripping = false;
  int framesAfterSetup = 0;
  Clock::time_point nextDrip;
  // A repeated request is not answered again, so the two sides cannot keep answering each other
  // without end.
  bool answered[2][256] = {};  // [0]: our DO/DONT to its WILL, [1]: our WILL/WONT to its DO
  // The parser state, verb and sub outlive one recv, so a command cut between segments goes on
  // where it stopped.
  enum class Rx { Data, Iac, Verb, Sub, SubIac } rx = Rx::Data;
  uint8_t verb = 0;
  std::string sub;

  // Runs when the setup ends and after a carriage return from the client, so a limit of 0 starts
  // the fault right at the end of the setup. A fault once started stays on until the client goes.
  auto faultsAfter = [&] {
    if (!faulty || !setUp) return;
    if (script_.floodAfterFrames >= 0 && framesAfterSetup >= script_.floodAfterFrames)
      flooding = true;
    if (!dripping && script_.dripAfterFrames >= 0 && framesAfterSetup >= script_.dripAfterFrames) {
      dripping = true;
      nextDrip = Clock::now();
    }
  };
  // Until the setup is over, even a delay of 0 goes through held, which keeps the answers in
  // order. A negative delay drops the answer; setUp then stays false and the faults counted in
  // frames never begin.
  auto answer = [&](const std::string& bytes, bool endsSetup) {
    if (setUp) {
      out += bytes;
      return;
    }
    if (script_.confirmAfterMs < 0) return;
    held.push_back(
        {Clock::now() + std::chrono::milliseconds(script_.confirmAfterMs), bytes, endsSetup});
  };
  auto onSub = [&] {
    if (sub.size() < 2 || static_cast<uint8_t>(sub[0]) != kComPort) return;
    const uint8_t code = static_cast<uint8_t>(sub[1]);
    const std::string value = sub.substr(2);
    switch (code) {
      case kSetBaud:
#ifndef _WIN32
        // The bytes 0, 1, 194, 0 add up to 115200. A rate of 0 leaves the device as it is but is
        // still answered with the value sent.
        if (value.size() == 4 && dev >= 0) {
          uint32_t baud = 0;
          for (char v : value) baud = (baud << 8) | static_cast<uint8_t>(v);
          termios t{};
          if (baud != 0 && ::tcgetattr(dev, &t) == 0) {
            ::cfsetspeed(&t, SpeedOf(baud));
            ::tcsetattr(dev, TCSANOW, &t);
          }
        }
#endif
        answer(Sub(kReply + code, value), false);
        break;
      case kSetDataSize:
      case kSetParity:
      case kSetStopSize:
      case kSetControl:
        answer(Sub(kReply + code, value), false);
        break;
      case kPurge:
#ifndef _WIN32
        if (dev >= 0 && !value.empty()) {
          const uint8_t what = static_cast<uint8_t>(value[0]);
          ::tcflush(dev, what == 1 ? TCIFLUSH : what == 2 ? TCOFLUSH : TCIOFLUSH);
        }
#endif
        // Once released from held, this answer ends the setup, whichever buffers the purge named.
        answer(Sub(kReply + code, value), true);
        break;
      default:
        break;
    }
  };
  auto onVerb = [&](uint8_t option) {
    const bool theirs = verb == WILL, ours = verb == DO;
    if (!theirs && !ours) return;
    bool& done = answered[ours ? 1 : 0][option];
    if (done) return;
    done = true;
    // Option 44 is accepted only as the client's own: WILL 44 gets DO 44, but DO 44 gets WONT 44.
    // WILL 1 gets DONT 1.
    const bool yes = option == 0 || option == 3 || (theirs && option == kComPort);
    out += Bytes({IAC, theirs ? (yes ? DO : DONT) : (yes ? WILL : WONT), option});
  };
  auto onData = [&](char ch) {
    if (dev >= 0) {
      toDev += ch;
    } else {
      std::lock_guard<std::mutex> lock(mutex_);
      Keep(data_, &ch, 1);
    }
    if (ch == '\r') {
      ++framesAfterSetup;
      faultsAfter();
    }
  };
  auto fromClient = [&](const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      const uint8_t ch = static_cast<uint8_t>(p[i]);
      switch (rx) {
        case Rx::Data:
          if (ch == IAC)
            rx = Rx::Iac;
          else
            onData(static_cast<char>(ch));
          break;
        case Rx::Iac:
          rx = Rx::Data;
          if (ch == IAC) {
            onData(static_cast<char>(ch));
          } else if (ch >= WILL && ch <= DONT) {
            verb = ch;
            rx = Rx::Verb;
          } else if (ch == SB) {
            sub.clear();
            rx = Rx::Sub;
          }
          break;
        case Rx::Verb:
          onVerb(ch);
          rx = Rx::Data;
          break;
        case Rx::Sub:
          if (ch == IAC)
            rx = Rx::SubIac;
          else if (sub.size() < kSubMaxBytes)
            sub += static_cast<char>(ch);
          break;
        case Rx::SubIac:
          if (ch == SE) {
            onSub();
            rx = Rx::Data;
          } else {
            // A doubled IAC inside the value is stored as one 255 byte, and the subnegotiation
            // goes on.
            if (sub.size() < kSubMaxBytes) sub += static_cast<char>(ch);
            rx = Rx::Sub;
          }
          break;
      }
    }
  };

  while (!stop_) {
    auto now = Clock::now();
    while (!held.empty() && held.front().due <= now) {
      out += held.front().bytes;
      if (held.front().endsSetup) {
        setUp = true;
        framesAfterSetup = 0;
        faultsAfter();
      }
      held.pop_front();
    }
    if (dripping && now >= nextDrip) {
      out += kDripByte;
      ++dataSent_;
      // Steps from the last due time rather than from now, so the next passes make up for a late
      // one and the pace holds.
      nextDrip += std::chrono::milliseconds(kDripGapMs);
    }
    // Topped up only below 65536 bytes, so out holds at most 131071 right after it, however slowly
    // the client reads. dataSent_ counts bytes when they are queued, not when they leave.
    if (flooding && out.size() < kFloodChunkBytes) {
      out.append(kFloodChunkBytes, kFloodByte);
      dataSent_ += kFloodChunkBytes;
    }
    int waitMs = kServerPollMs;
    // Can only shorten the wait: a drip due in 3 ms turns 5 into 3, and an overdue one gives 0.
    auto until = [&](Clock::time_point t) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count();
      waitMs = static_cast<int>(std::clamp<long long>(ms, 0, waitMs));
    };
    if (!held.empty()) until(held.front().due);
    if (dripping) until(nextDrip);
    // POLLOUT is asked for only while bytes are owed; a socket with room to send is writable, so
    // poll would return at once and the loop would spin.
    pollfd p[2] = {
        {c, static_cast<short>(POLLIN | (out.empty() ? 0 : POLLOUT)), 0},
        {static_cast<Socket>(dev), static_cast<short>(POLLIN | (toDev.empty() ? 0 : POLLOUT)), 0}};
    if (Poll(p, dev >= 0 ? 2 : 1, waitMs) < 0) continue;
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[4096];
      const auto n = ::recv(c, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && !WouldBlock())) break;  // the client left
      if (n > 0) {
        {
          // Held for this block alone: fromClient may reach onData, which locks the same
          // non-recursive mutex.
          std::lock_guard<std::mutex> lock(mutex_);
          Keep(received_, buf, static_cast<size_t>(n));
        }
        fromClient(buf, static_cast<size_t>(n));
      }
    }
    if (!out.empty() && (p[0].revents & POLLOUT)) {
      const auto n = ::send(c, out.data(), static_cast<int>(out.size()), kNoSignal);
      if (n < 0 && !WouldBlock()) break;
      if (n > 0) out.erase(0, static_cast<size_t>(n));
    }
#ifndef _WIN32
    if (dev >= 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buf[512];
      const ssize_t n = ::read(dev, buf, sizeof buf);
      // A 255 from the device is doubled, or the client would take it for the start of a command.
      if (n > 0) out += Escaped(buf, static_cast<size_t>(n));
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;  // the device went
    }
    if (dev >= 0 && !toDev.empty() && (p[1].revents & POLLOUT)) {
      const ssize_t n = ::write(dev, toDev.data(), toDev.size());
      if (n > 0) toDev.erase(0, static_cast<size_t>(n));
    }
#endif
  }
#ifndef _WIN32
  if (dev >= 0) ::close(dev);
#endif
}

}  // namespace qxtest
