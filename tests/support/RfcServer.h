// A scripted RFC 2217 server on 127.0.0.1, on a TCP port of the kernel's choice, for the network
// port's tests. It serves one client after another, either with a script of raw bytes or as a
// device server does (Telnet options, the port settings, purges), alone or in front of a device
// (a pseudo-terminal: the test's own or the simulated analyzer's); and it has the faults of
// servers met in the field: a byte dripped every few milliseconds, a flood of data, a late
// confirmation of the settings, a listener that never accepts.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qxtest {

namespace telnet {
constexpr uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240,
                  NOP = 241;
constexpr uint8_t kComPort = 44;
}  // namespace telnet

std::string Bytes(std::initializer_list<int> b);
// A server's answers to the client's settings: DO COM-PORT, the rate, the purge of both buffers.
std::string RfcAnswers(uint32_t baud);
// The client's purge of both buffers: the last of its settings at the open.
extern const std::string kRfcPurgeBoth;

constexpr int kDripGapMs = 5;  // a dripping server's pace

struct RfcScript {
  // Raw: once what a client sent holds `after`, each piece goes out in a send of its own; the
  // server answers nothing by itself then, and hangs up after the pieces when hangUp is set.
  // A script with neither `after` nor pieces is served as a device server does (below).
  std::string after{};
  std::vector<std::string> pieces{};
  bool hangUp = false;

  // As a device server.
  std::string device{};       // the pseudo-terminal (slave) whose data it serves; "": none
                              // (Linux only)
  int confirmAfterMs = 0;     // the setup's answers this long after each request; < 0: never
  bool floodInSetup = false;  // data as fast as the client takes it, from the connection on
  int floodAfterFrames = -1;  // the same once this many frames came after the setup; -1: never
  int dripAfterFrames = -1;   // a byte every kDripGapMs, for good, once this many frames came
  int faultyClient = 1;       // the faults hit this client (counted from 1) and those after it

  bool accept = true;  // false: listens, never accepts (the connect stays in the queue)
  int backlog = 1;
};

class RfcServer {
 public:
  explicit RfcServer(RfcScript script);
  ~RfcServer();
  RfcServer(const RfcServer&) = delete;
  RfcServer& operator=(const RfcServer&) = delete;

  std::string Url() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }
  std::string Received() const;  // every byte the clients sent, Telnet's too (the first MiB)
  std::string Data() const;      // the data they sent, Telnet's bytes taken out (no device only)
  int Clients() const { return clients_.load(); }
  uint64_t DataSent() const { return dataSent_.load(); }  // flood and drip bytes, all clients

 private:
  void Run();
  // The sockets as integers: a Winsock SOCKET is pointer-sized.
  void ServeRaw(intptr_t c);
  void ServeAsDevice(intptr_t c, bool faulty);

  RfcScript script_;
  intptr_t listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> clients_{0};
  std::atomic<uint64_t> dataSent_{0};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::string received_, data_;
};

}  // namespace qxtest
