// Debian's python3-serial RFC 2217 example server, started by a test on 127.0.0.1 in front of
// one device (a pseudo-terminal) through rfc2217_pty_server.py; stopped at the end. It serves one
// client at a time and takes the next only seconds after the last one left.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

// Spawns the server process with its output sent to a log in a fresh temporary directory, then
// reads that log until it names the TCP port. The constructor does all of this and blocks
// meanwhile; it reports failure only through the state it leaves, so callers check Running()
// before they use Url(). Log() can be read until the destructor removes the directory.
constexpr int kPyServerStartTimeoutMs = 10000;  // until it listens (the interpreter starts first)
constexpr int kPyServerPollMs = 10;

class PySerialServer {
 public:
  static constexpr char kPython[] = "/usr/bin/python3";
  static constexpr char kExample[] = "/usr/share/doc/python3-serial/examples/rfc2217_server.py";
  static bool Installed() { return ::access(kPython, X_OK) == 0 && ::access(kExample, R_OK) == 0; }

  explicit PySerialServer(const std::string& device) {
    char tmpl[] = "/tmp/qxpyserialXXXXXX";
    // On failure dir_ stays empty and pid_ stays -1, so Running() is false and the destructor has
    // nothing to undo.
    if (!::mkdtemp(tmpl)) return;
    dir_ = tmpl;
    const std::string log = (dir_ / "log").string(),
                      wrapper = QX_NET_TEST_DIR "/rfc2217_pty_server.py";
    const char* argv[] = {kPython, wrapper.c_str(), kExample, device.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Must follow the open of descriptor 1: the actions run in order, and stderr is to join stdout
    // in the log.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid_, kPython, &actions, nullptr, const_cast<char**>(argv), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kPyServerStartTimeoutMs);
    while (pid_ > 0 && (port_ = ListeningPort()) == 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(kPyServerPollMs));
  }
  ~PySerialServer() {
    // Waiting reaps the child and ensures it has ended before its log directory is removed.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  // A copy would signal the same process and remove the same directory a second time.
  PySerialServer(const PySerialServer&) = delete;
  PySerialServer& operator=(const PySerialServer&) = delete;

  // port_ is set only during construction, so this tells that the server came up, not that it is
  // still alive.
  bool Running() const { return pid_ > 0 && port_ != 0; }
  std::string Url() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }
  std::string Log() const {
    std::ifstream f(dir_ / "log");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

 private:
  int ListeningPort() const {
    const std::string log = Log();
    const std::string said = "listening on ";
    const size_t at = log.find(said);
    // atoi stops at the first non-digit: "listening on 4001" followed by a newline gives 4001. 0
    // means not announced yet and keeps the constructor polling.
    return at == std::string::npos ? 0 : std::atoi(log.c_str() + at + said.size());
  }

  std::filesystem::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// GTEST_SKIP returns from the function it is expanded in, so this belongs directly in SetUp() or a
// test body, before the server is created.
#define SKIP_WITHOUT_PYSERIAL()                                                         \
  do {                                                                                  \
    if (!PySerialServer::Installed())                                                   \
      GTEST_SKIP() << "python3-serial is not installed (scripts/install-deps adds it)"; \
  } while (0)
