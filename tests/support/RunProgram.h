// Runs a program of the project as a child process and collects what it printed.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

struct ProgramResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// While the program runs, during() is asked every few ms and may answer a signal to send it
// (0: none).
inline ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                                const std::function<int()>& during = {}) {
  char outTmpl[] = "/tmp/qxoutXXXXXX";
  char errTmpl[] = "/tmp/qxerrXXXXXX";
  int outFd = ::mkstemp(outTmpl);
  int errFd = ::mkstemp(errTmpl);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", 0, 0);
  posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  posix_spawn_file_actions_adddup2(&actions, errFd, 2);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ProgramResult r;
  pid_t pid;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
    int st = 0;
    if (during) {
      while (::waitpid(pid, &st, WNOHANG) == 0) {
        if (int sig = during()) ::kill(pid, sig);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    } else {
      ::waitpid(pid, &st, 0);
    }
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(outFd);
  ::close(errFd);
  auto slurp = [](const char* path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    ::unlink(path);
    return s.str();
  };
  r.out = slurp(outTmpl);
  r.err = slurp(errTmpl);
  return r;
}
