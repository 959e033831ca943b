#include "Terminal.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>

#include "system/Utf16.h"
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace {
constexpr int kBarWidth = 40;
constexpr int kPlainStep = 10;  // without a terminal a line every this many percent
std::mutex gOutput;             // one line at a time, whichever device it is of

bool IsTerminal() {
#ifdef _WIN32
  return ::_isatty(::_fileno(stderr)) != 0;
#else
  return ::isatty(STDERR_FILENO) == 1;
#endif
}
}  // namespace

void Print(std::FILE* stream, const std::string& text) {
#ifdef _WIN32
  HANDLE h = ::GetStdHandle(stream == stderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (h != INVALID_HANDLE_VALUE && h != nullptr && ::GetConsoleMode(h, &mode)) {
    std::fflush(stream);
    const std::wstring w = plat::Utf16Of(text);
    DWORD written = 0;
    ::WriteConsoleW(h, w.data(), static_cast<DWORD>(w.size()), &written, nullptr);
    return;
  }
#endif
  std::fwrite(text.data(), 1, text.size(), stream);
}

Terminal::Terminal(std::string prefix, bool bar)
    : prefix_(std::move(prefix)), bar_(bar && IsTerminal()) {}

void Terminal::Line(const std::string& text) {
  EndProgress();
  std::lock_guard<std::mutex> lock(gOutput);
  Print(stdout, prefix_ + text + "\n");
  std::fflush(stdout);
}

void Terminal::Reason(const std::string& text) {
  EndProgress();
  std::lock_guard<std::mutex> lock(gOutput);
  Print(stderr, "qxflash: " + prefix_ + text + "\n");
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
