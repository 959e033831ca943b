// Linux side of the close race under Wine: a TCP listener on 127.0.0.1 that prints its port,
// then for each client reads until the client shuts its side and hangs up a moment later (0 to
// kJitterUs): the moment a Windows program waits in select() for that hang-up. Ends on SIGTERM
// or SIGINT, or after kLifetimeS in any case.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <random>

namespace {
constexpr int kLifetimeS = 600;  // a peer left behind by a killed runner ends by itself
constexpr int kPollMs = 100;
constexpr int kJitterUs = 3000;  // spread over the client's wait, so some hang-ups land inside it

volatile sig_atomic_t stop = 0;
void OnSignal(int) { stop = 1; }
}  // namespace

int main() {
  signal(SIGTERM, OnSignal);
  signal(SIGINT, OnSignal);
  signal(SIGPIPE, SIG_IGN);
  alarm(kLifetimeS);
  const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (l < 0 || ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 16) != 0 ||
      ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::perror("hangup_peer: listen");
    return 2;
  }
  std::printf("%u\n", ntohs(a.sin_port));
  std::fflush(stdout);
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> jitter(0, kJitterUs);
  while (!stop) {
    pollfd p{l, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    const int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    char buf[256];
    // Bounded: a client that never shuts its side is dropped after its lifetime's share.
    for (int waited = 0; !stop && waited < 50;) {
      pollfd q{c, POLLIN, 0};
      const int r = ::poll(&q, 1, kPollMs);
      if (r == 0) {
        ++waited;
        continue;
      }
      if (r < 0 || ::read(c, buf, sizeof buf) <= 0) break;
    }
    ::usleep(static_cast<useconds_t>(jitter(random)));
    ::close(c);
  }
  return 0;
}
