// qxflash run on a pseudo-terminal of a given size, as a user's terminal runs it, and a small
// model of the screen that applies what it wrote (carriage return, new line, cursor up, erase
// to the end of the screen or line), so that a test sees what stays on the screen.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace qxtest {

struct PtyResult {
  int status = -1;
  std::string output;  // stdout and stderr as the terminal got them
};

// Runs program with args on a new pseudo-terminal of cols x 24 (its controlling terminal, so a
// resize signals it) as stdin, stdout and stderr. env: added to (or replacing in) the
// environment. during(master, output so far) is asked as output comes.
inline PtyResult RunOnPty(const std::string& program, const std::vector<std::string>& args,
                          int cols, const std::vector<std::string>& env = {"TERM=xterm"},
                          const std::function<void(int, const std::string&)>& during = {}) {
  PtyResult r;
  // The environment made before the fork: the child only calls exec.
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    bool replaced = false;
    for (const std::string& mine : env)
      replaced |= v.substr(0, v.find('=') + 1) == mine.substr(0, mine.find('=') + 1);
    if (!replaced) vars.push_back(v);
  }
  vars.insert(vars.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (std::string& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int master = -1;
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = 24;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) return r;
  if (pid == 0) {
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {
      char buf[4096];
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n > 0) {
        r.output.append(buf, static_cast<size_t>(n));
        if (during) during(master, r.output);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;  // EIO: every holder of the slave has closed it
    }
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) {
      // Whatever is still buffered in the master.
      char buf[4096];
      ::fcntl(master, F_SETFL, O_NONBLOCK);
      for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;)
        r.output.append(buf, static_cast<size_t>(n));
      r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      ::close(master);
      return r;
    }
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  ::close(master);
  return r;
}

// The screen after the bytes written, as rows of text (scrolled-off rows kept on top).
class Screen {
 public:
  explicit Screen(int cols) : cols_(cols) { rows_.emplace_back(); }
  void Apply(const std::string& bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) {
      const char c = bytes[i];
      if (c == '\r') {
        col_ = 0;
      } else if (c == '\n') {
        NewRow();
      } else if (c == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
        size_t j = i + 2;
        int n = 0;
        bool digits = false;
        while (j < bytes.size() && bytes[j] >= '0' && bytes[j] <= '9') {
          n = n * 10 + (bytes[j++] - '0');
          digits = true;
        }
        if (j >= bytes.size()) break;
        switch (bytes[j]) {
          case 'A':
            row_ = std::max(0, row_ - (digits ? n : 1));
            ++ups_;
            maxUp_ = std::max(maxUp_, digits ? n : 1);
            break;
          case 'J':
            rows_[row_].resize(std::min(rows_[row_].size(), static_cast<size_t>(col_)));
            rows_.resize(row_ + 1);
            break;
          case 'K':
            rows_[row_].resize(std::min(rows_[row_].size(), static_cast<size_t>(col_)));
            break;
          default:
            ++unknown_;
        }
        i = j;
      } else if (static_cast<unsigned char>(c) < 0x20) {
        ++unknown_;
      } else {
        if (col_ >= cols_) {  // the terminal wraps
          ++wraps_;
          NewRow();
          col_ = 0;
        }
        std::string& row = rows_[row_];
        if (row.size() < static_cast<size_t>(col_)) row.resize(col_, ' ');
        if (row.size() == static_cast<size_t>(col_))
          row += c;
        else
          row[col_] = c;
        ++col_;
      }
    }
  }
  const std::vector<std::string>& Rows() const { return rows_; }
  std::string Text() const {
    std::string t;
    for (const std::string& r : rows_) t += r + "\n";
    return t;
  }
  int Wraps() const { return wraps_; }      // rows the terminal had to break
  int Unknown() const { return unknown_; }  // controls the model does not know
  int MaxUp() const { return maxUp_; }      // the most rows the cursor went up at once

 private:
  void NewRow() {
    ++row_;
    if (row_ >= static_cast<int>(rows_.size())) rows_.resize(row_ + 1);
  }
  int cols_;
  std::vector<std::string> rows_;
  int row_ = 0, col_ = 0;
  int wraps_ = 0, unknown_ = 0, ups_ = 0, maxUp_ = 0;
};

// The pieces of text between control characters and sequences: each drawing of a live line is
// one of them.
inline std::vector<std::string> Drawn(const std::string& bytes) {
  std::vector<std::string> pieces(1);
  for (size_t i = 0; i < bytes.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == 0x1b && i + 1 < bytes.size() && bytes[i + 1] == '[') {
      size_t j = i + 2;
      while (j < bytes.size() && !(bytes[j] >= '@' && bytes[j] <= '~')) ++j;
      i = j;
      if (!pieces.back().empty()) pieces.emplace_back();
    } else if (c < 0x20) {
      if (!pieces.back().empty()) pieces.emplace_back();
    } else {
      pieces.back() += static_cast<char>(c);
    }
  }
  if (pieces.back().empty()) pieces.pop_back();
  return pieces;
}

}  // namespace qxtest
