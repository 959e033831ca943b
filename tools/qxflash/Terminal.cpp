#include "Terminal.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace {
constexpr int kBarWidth = 40;
constexpr int kPlainStep = 10;  // without a terminal a line every this many percent
std::mutex gOutput;             // one line at a time, whichever device it is of
}  // namespace

Terminal::Terminal(std::string prefix, bool bar)
    : prefix_(std::move(prefix)), bar_(bar && ::isatty(STDERR_FILENO) == 1) {}

void Terminal::Line(const std::string& text) {
  EndProgress();
  std::lock_guard<std::mutex> lock(gOutput);
  std::printf("%s%s\n", prefix_.c_str(), text.c_str());
  std::fflush(stdout);
}

void Terminal::Reason(const std::string& text) {
  EndProgress();
  std::lock_guard<std::mutex> lock(gOutput);
  std::fprintf(stderr, "qxflash: %s%s\n", prefix_.c_str(), text.c_str());
}

void Terminal::Progress(const std::string& what, int percent) {
  percent = std::clamp(percent, 0, 100);
  if (what != what_) {
    EndProgress();
    what_ = what;
  }
  std::lock_guard<std::mutex> lock(gOutput);
  if (bar_) {
    if (percent == shown_) return;
    int fill = percent * kBarWidth / 100;
    std::fprintf(stderr, "\r%-6s [%s%s] %3d%%", what.c_str(), std::string(fill, '#').c_str(),
                 std::string(kBarWidth - fill, ' ').c_str(), percent);
    std::fflush(stderr);
  } else {
    if (shown_ >= 0 && percent / kPlainStep == shown_ / kPlainStep) return;
    std::printf("%s%s %d%%\n", prefix_.c_str(), what.c_str(), percent / kPlainStep * kPlainStep);
    std::fflush(stdout);
  }
  shown_ = percent;
}

void Terminal::EndProgress() {
  std::lock_guard<std::mutex> lock(gOutput);
  if (bar_ && shown_ >= 0) std::fprintf(stderr, "\n");
  shown_ = -1;
  what_.clear();
}
