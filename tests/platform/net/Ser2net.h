// Debian's ser2net, started by a test on 127.0.0.1 in front of one device (a pseudo-terminal),
// with a config it writes, on a free TCP port; stopped by Stop() or at the end.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

constexpr int kSer2netStartTimeoutMs = 5000;  // until it listens
constexpr int kSer2netPollMs = 5;

class Ser2net {
 public:
  // The program, or "" when the package is not installed.
  static std::string Program() {
    for (const char* p : {"/usr/sbin/ser2net", "/usr/bin/ser2net", "/usr/local/sbin/ser2net"})
      if (::access(p, X_OK) == 0) return p;
    return "";
  }

  explicit Ser2net(const std::string& device) {
    char tmpl[] = "/tmp/qxser2netXXXXXX";
    if (!::mkdtemp(tmpl)) return;
    dir_ = tmpl;
    port_ = FreePort();
    const std::string config = (dir_ / "ser2net.yaml").string();
    // As the README has it: no Nagle (a reply held back for the acknowledgement of its first
    // piece) and no character delay (ser2net's wait for more before it sends).
    std::ofstream(config) << "connection: &analyzer\n"
                          << "  accepter: telnet(rfc2217),tcp(nodelay),127.0.0.1," << port_ << "\n"
                          << "  connector: serialdev," << device << ",115200n81,local\n"
                          << "  options:\n"
                          << "    chardelay: false\n";
    const std::string program = Program(), pidFile = (dir_ / "pid").string(),
                      log = (dir_ / "log").string();
    // -n: in the foreground; -u: no UUCP lock files (the device is the test's own).
    const char* argv[] = {program.c_str(), "-n",   "-u", "-c", config.c_str(), "-P",
                          pidFile.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, const_cast<char**>(argv), environ) !=
        0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kSer2netStartTimeoutMs);
    while (pid_ > 0 && !Listening() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(kSer2netPollMs));
  }
  ~Ser2net() {
    Stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  Ser2net(const Ser2net&) = delete;
  Ser2net& operator=(const Ser2net&) = delete;

  bool Running() const { return pid_ > 0 && Listening(); }
  std::string Url() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }
  std::string Log() const {
    std::ifstream f(dir_ / "log");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // SIGTERM, as stopping the service does: every connection is closed.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // A TCP port nobody listens on now (the kernel's pick, released at once).
  static int FreePort() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
    ::close(s);
    return port;
  }

 private:
  // A connection to find out would be a client of the device: the kernel's table tells instead.
  bool Listening() const {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    char want[16];
    std::snprintf(want, sizeof want, ":%04X", port_);
    while (std::getline(tcp, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, want) == 0)
        return true;
    }
    return false;
  }

  std::filesystem::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

#define SKIP_WITHOUT_SER2NET()                                                   \
  do {                                                                           \
    if (Ser2net::Program().empty())                                              \
      GTEST_SKIP() << "ser2net is not installed (scripts/install-deps adds it)"; \
  } while (0)
