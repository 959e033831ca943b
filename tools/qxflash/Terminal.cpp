#include "Terminal.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace {
constexpr int kBarWidth = 40;
constexpr int kPlainStep = 10;  // without a terminal a line every this many percent
}  // namespace

Terminal::Terminal() : bar_(::isatty(STDERR_FILENO) == 1) {}

void Terminal::Line(const std::string& text) {
  EndProgress();
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

void Terminal::Reason(const std::string& text) {
  EndProgress();
  std::fprintf(stderr, "qxflash: %s\n", text.c_str());
}

void Terminal::Progress(const std::string& what, int percent) {
  percent = std::clamp(percent, 0, 100);
  if (what != what_) {
    EndProgress();
    what_ = what;
  }
  if (bar_) {
    if (percent == shown_) return;
    int fill = percent * kBarWidth / 100;
    std::fprintf(stderr, "\r%-6s [%s%s] %3d%%", what.c_str(), std::string(fill, '#').c_str(),
                 std::string(kBarWidth - fill, ' ').c_str(), percent);
    std::fflush(stderr);
  } else {
    if (shown_ >= 0 && percent / kPlainStep == shown_ / kPlainStep) return;
    std::printf("%s %d%%\n", what.c_str(), percent / kPlainStep * kPlainStep);
    std::fflush(stdout);
  }
  shown_ = percent;
}

void Terminal::EndProgress() {
  if (bar_ && shown_ >= 0) std::fprintf(stderr, "\n");
  shown_ = -1;
  what_.clear();
}
