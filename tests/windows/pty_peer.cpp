// Linux side of the serial tests under Wine: two pseudo-terminals whose slaves wine-run maps as
// COM ports. Prints the slave paths, one a line (the line, then the one to unplug), and echoes
// every byte either receives. Two requests are answered after their echo:
//   "?SPEED\r\n"   "=<baud>\r\n", the speed the Windows side set on that port
//   "?UNPLUG\r\n"  closes that pseudo-terminal for good, as pulling the cable would
// Ends on SIGTERM or SIGINT, or after kLifetimeS in any case.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "serial/TermiosBaud.h"

namespace {
constexpr int kLifetimeS = 600;  // a peer left behind by a killed runner ends by itself
constexpr int kPollMs = 100;
constexpr int kUnplugAfterEchoMs = 50;  // the echo of the request reaches the other side first
constexpr size_t kRequestTail = 32;     // bytes kept to spot a request split over reads
constexpr int kLines = 2;

volatile sig_atomic_t stop = 0;
void OnSignal(int) { stop = 1; }

// The rate of a speed code; a code without a rate in the shared table is shown negative.
long ShownBaud(speed_t s) {
  const uint32_t baud = plat::BaudOf(s);
  return baud > 0 ? static_cast<long>(baud) : -static_cast<long>(s);
}

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      pollfd pw{fd, POLLOUT, 0};
      if (::poll(&pw, 1, kPollMs) < 0) return false;
      continue;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

struct Line {
  int master = -1;
  // Held open here so that the pseudo-terminal never hangs up between the openings of the
  // Windows side, and keeps what arrived while that side had it closed.
  int slave = -1;
  std::string slavePath;
  std::string tail;

  bool Make() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return false;
    slavePath = ::ptsname(master);
    slave = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY);
    termios tio{};
    if (slave < 0 || ::tcgetattr(slave, &tio) != 0) return false;
    ::cfmakeraw(&tio);
    return ::tcsetattr(slave, TCSANOW, &tio) == 0;
  }
  void Close() {
    if (slave >= 0) ::close(slave);
    if (master >= 0) ::close(master);
    slave = master = -1;
  }
  // Echoes what came and answers a request that it completes.
  void Serve() {
    char buf[4096];
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) return;
    WriteAll(master, buf, static_cast<size_t>(n));
    tail.append(buf, static_cast<size_t>(n));
    if (tail.size() > kRequestTail) tail.erase(0, tail.size() - kRequestTail);
    if (EndsWith(tail, "?SPEED\r\n")) {
      termios now{};
      ::tcgetattr(slave, &now);
      std::string answer = "=" + std::to_string(ShownBaud(::cfgetospeed(&now))) + "\r\n";
      WriteAll(master, answer.data(), answer.size());
      tail.clear();
    } else if (EndsWith(tail, "?UNPLUG\r\n")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kUnplugAfterEchoMs));
      Close();
    }
  }
};
}  // namespace

int main() {
  ::signal(SIGTERM, OnSignal);
  ::signal(SIGINT, OnSignal);
  ::signal(SIGPIPE, SIG_IGN);
  Line lines[kLines];
  for (Line& l : lines)
    if (!l.Make()) {
      std::fprintf(stderr, "pty_peer: cannot make a pseudo-terminal\n");
      return 1;
    }
  std::string paths;
  for (const Line& l : lines) paths += l.slavePath + "\n";
  std::fputs(paths.c_str(), stdout);  // one write: the runner sees both lines at once
  std::fflush(stdout);

  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kLifetimeS);
  while (!stop && std::chrono::steady_clock::now() < end) {
    pollfd p[kLines];
    for (int i = 0; i < kLines; ++i) p[i] = {lines[i].master, POLLIN, 0};  // -1: left out
    if (::poll(p, kLines, kPollMs) <= 0) continue;
    for (int i = 0; i < kLines; ++i)
      if (p[i].revents & POLLIN) lines[i].Serve();
  }
  for (Line& l : lines) l.Close();
  return 0;
}
