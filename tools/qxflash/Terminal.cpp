#include "Terminal.h"

#ifdef _WIN32
#include <windows.h>

#include "system/Utf16.h"
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "TermSize.h"
#include "system/Shown.h"

namespace {
using Clock = std::chrono::steady_clock;

constexpr int kPlainStep = 10;  // without a terminal a line every this many percent
constexpr int kMaxBar = 30;
constexpr int kMinBar = 10;  // narrower says nothing the percentage does not
// Redraws at most this often: the session tells progress every 10 ms a device.
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);

std::atomic<int> gVerbosity{0};
std::atomic<bool> gLogOnStderr{false};

std::string Time(double seconds) {
  const long s = std::max(0L, static_cast<long>(seconds + 0.5));
  char text[32];
  if (s >= 3600)
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  return text;
}

// "10.2/19.5 KiB", done as wide as all so that the line keeps its length; brief: "10.2/19.5K".
std::string Amount(int64_t done, int64_t total, bool brief) {
  if (total <= 0) return brief ? "--" : "-- B";
  double div = 1;
  int decimals = 1;
  const char* unit = "KiB";
  if (total < 1024) {
    decimals = 0;
    unit = "B";
  } else if (total >= 1024 * 1024) {
    div = 1024 * 1024;
    decimals = 2;
    unit = "MiB";
  } else {
    div = 1024;
  }
  char all[32], part[32];
  std::snprintf(all, sizeof all, "%.*f", decimals, static_cast<double>(total) / div);
  std::snprintf(part, sizeof part, "%*.*f", static_cast<int>(std::strlen(all)), decimals,
                static_cast<double>(done) / div);
  return std::string(part) + "/" + all +
         (brief ? std::string(1, unit[0]) : std::string(" ") + unit);
}

std::string Rate(double bytesPerSecond, bool brief) {
  if (bytesPerSecond <= 0) return brief ? "--K/s" : "  --- KiB/s";
  char text[32];
  std::snprintf(text, sizeof text, brief ? "%.1fK/s" : "%5.1f KiB/s", bytesPerSecond / 1024.0);
  return text;
}

// At most n bytes, not cutting a UTF-8 sequence.
std::string Cut(const std::string& text, size_t n) {
  if (text.size() <= n) return text;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

// The live lines of the running devices and the line below them, drawn on stderr. The cursor
// stays at the end of the last line drawn, so that the block is taken back by moving up.
class TBoard {
 public:
  std::mutex lock;  // every line written, whichever device it is of

  bool Live() {
    std::call_once(decided_, [this] {
      const char* term = std::getenv("TERM");
      live_ = gVerbosity.load() >= 0 && StderrIsTerminal() &&
              !(term && std::strcmp(term, "dumb") == 0) && EnableEscapes();
    });
    return live_;
  }
  // Lock held by the caller in all below.
  void Set(const Terminal* who, const TLive& live) {
    auto it =
        std::find_if(slots_.begin(), slots_.end(), [&](const auto& s) { return s.who == who; });
    bool now = false;
    if (it == slots_.end()) {
      slots_.push_back({who, live});
      now = true;
    } else {
      now = it->live.what != live.what || it->live.transfer != live.transfer;
      it->live = live;
    }
    if (now || Clock::now() - lastDraw_ >= kRedrawEvery) Redraw();
  }
  void Drop(const Terminal* who) {
    auto it =
        std::find_if(slots_.begin(), slots_.end(), [&](const auto& s) { return s.who == who; });
    if (it == slots_.end()) return;
    slots_.erase(it);
    Redraw();
  }
  void SetFooter(const std::string& text) {
    if (text == footer_) return;
    footer_ = text;
    Redraw();
  }
  // A line that stays: above the block, which is drawn again below it.
  void Above(std::FILE* stream, const std::string& text) {
    if (!Live()) {
      Print(stream, text);
      std::fflush(stream);
      return;
    }
    Erase();
    Print(stream, text);
    std::fflush(stream);
    Draw();
  }

 private:
  struct TSlot {
    const Terminal* who;
    TLive live;
  };
  void Erase() {
    if (drawn_ == 0) return;
    std::string seq = "\r";
    if (drawn_ > 1) seq += "\x1b[" + std::to_string(drawn_ - 1) + "A";
    seq += "\x1b[J";
    Print(stderr, seq);
    drawn_ = 0;
  }
  void Draw() {
    if (TerminalResized()) columns_ = TerminalColumns();
    std::string text;
    int lines = 0;
    auto add = [&](const std::string& line) {
      if (lines++ > 0) text += "\n";
      text += line;
    };
    // Names and phases padded alike, so that the devices' bars line up.
    size_t name = 0, what = 0;
    for (const TSlot& s : slots_) {
      name = std::max(name, s.live.name.size());
      if (s.live.transfer) what = std::max(what, s.live.what.size());
    }
    for (const TSlot& s : slots_) {
      TLive live = s.live;
      live.name.resize(name, ' ');
      if (live.transfer) live.what.resize(what, ' ');
      add(FitLive(live, columns_));
    }
    if (!footer_.empty()) add(Cut(footer_, static_cast<size_t>(std::max(1, columns_ - 1))));
    if (lines > 0) Print(stderr, text);
    std::fflush(stderr);
    drawn_ = lines;
    lastDraw_ = Clock::now();
  }
  void Redraw() {
    if (!Live()) return;
    Erase();
    Draw();
  }

  std::once_flag decided_;
  bool live_ = false;
  int columns_ = 80;
  std::vector<TSlot> slots_;
  std::string footer_;
  int drawn_ = 0;  // lines of the block on the screen
  Clock::time_point lastDraw_{};
};

TBoard& Board() {
  static TBoard board;
  return board;
}
}  // namespace

void SetVerbosity(int verbosity) { gVerbosity = verbosity; }
int Verbosity() { return gVerbosity; }
void SetLogOnStderr(bool onStderr) { gLogOnStderr = onStderr; }
std::FILE* LogStream() { return gLogOnStderr ? stderr : stdout; }

std::string FitLive(const TLive& live, int columns) {
  const size_t room = static_cast<size_t>(std::max(1, columns - 1));
  if (!live.transfer) return Cut(live.name + "  " + live.what, room);

  const int percent = std::clamp(live.percent, 0, 100);
  char pct[16];
  std::snprintf(pct, sizeof pct, "%3d%%", percent);
  const std::string elapsed = Time(live.seconds) + " elapsed";
  const std::string left =
      live.rate > 0 ? Time(static_cast<double>(live.total - live.done) / live.rate) + " left"
                    : std::string("--:-- left");
  bool withElapsed = true, withBar = true, withLeft = true, brief = false, withRate = true,
       withBytes = true;
  // Appended piece by piece: GCC 12 at -O3 warns falsely about " " + a temporary string.
  auto compose = [&](int bar) {
    std::string s = live.name;
    s.append(" ").append(live.what);
    if (withBar && bar > 0) {
      const size_t fill = static_cast<size_t>(percent * bar / 100);
      s.append(" [").append(fill, '#').append(static_cast<size_t>(bar) - fill, '-').append("]");
    }
    s.append(" ").append(pct);
    if (withBytes) s.append(" ").append(Amount(live.done, live.total, brief));
    if (withRate) s.append(" ").append(Rate(live.rate, brief));
    if (withElapsed) s.append(" ").append(elapsed);
    if (withLeft) s.append(" ").append(left);
    return s;
  };
  // The bar takes what the fields leave, kMaxBar at most; below kMinBar a field goes first (or
  // the bytes and the rate take their brief form).
  for (bool* step : {&withElapsed, &withBar, &withLeft, &brief, &withRate, &withBytes,
                     static_cast<bool*>(nullptr)}) {
    const size_t fixed = compose(0).size() + (withBar ? 3 : 0);  // " [" and "]"
    if (withBar && fixed + kMinBar <= room)
      return compose(static_cast<int>(std::min<size_t>(kMaxBar, room - fixed)));
    if (!withBar && fixed <= room) return compose(0);
    if (!step) break;
    *step = !*step;
  }
  return Cut(compose(0), room);
}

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

Terminal::Terminal(std::string prefix) : prefix_(std::move(prefix)) {}

Terminal::~Terminal() { EndShow(); }

bool Terminal::Live() { return Board().Live(); }

void Terminal::Line(const std::string& text) {
  if (Verbosity() < 0) return;
  Result(text);
}

void Terminal::Detail(const std::string& text) {
  if (Verbosity() > 0) Result(text);
}

// Every line names ports, devices and programs from outside (a /dev name, a device's USB
// strings, a holder's name): nothing in it reaches the terminal as a control.
void Terminal::Result(const std::string& text) {
  TBoard& board = Board();
  std::lock_guard<std::mutex> hold(board.lock);
  board.Above(LogStream(), plat::ShownText(prefix_ + text) + "\n");
}

void Terminal::RecordLine(const std::string& text) {
  TBoard& board = Board();
  std::lock_guard<std::mutex> hold(board.lock);
  board.Above(stdout, text + "\n");
}

void Terminal::Reason(const std::string& text) {
  TBoard& board = Board();
  std::lock_guard<std::mutex> hold(board.lock);
  board.Above(stderr, "qxflash: " + plat::ShownText(prefix_ + text) + "\n");
}

void Terminal::Show(const TLive& live) {
  if (Verbosity() < 0) return;
  TBoard& board = Board();
  if (board.Live()) {
    TLive shown = live;
    shown.name = plat::ShownText(live.name);
    shown.what = plat::ShownText(live.what);
    std::lock_guard<std::mutex> hold(board.lock);
    board.Set(this, shown);
    return;
  }
  if (!live.transfer) return;
  const int percent = std::clamp(live.percent, 0, 100);
  if (live.what != what_) {
    what_ = live.what;
    shown_ = -1;
  }
  if (shown_ >= 0 && percent / kPlainStep == shown_ / kPlainStep) return;
  shown_ = percent;
  Line(live.what + " " + std::to_string(percent / kPlainStep * kPlainStep) + "%");
}

void Terminal::EndShow() {
  shown_ = -1;
  what_.clear();
  TBoard& board = Board();
  if (!board.Live()) return;
  std::lock_guard<std::mutex> hold(board.lock);
  board.Drop(this);
}

void Terminal::Footer(const std::string& text) {
  TBoard& board = Board();
  if (!board.Live()) return;
  std::lock_guard<std::mutex> hold(board.lock);
  board.SetFooter(text);
}
