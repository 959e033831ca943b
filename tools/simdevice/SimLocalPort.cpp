// The in-process transport: a TPortBackend over the board, registered by name with TComm.
#include "SimLocalPort.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "comm/CommError.h"
#include "serial/CommInt.h"
#include "serial/LocalPort.h"

namespace {
// The tool's receive side holds at most this much that it has not read; a reply beyond it is
// lost, as one would be on a port nobody reads.
constexpr size_t kMaxUnreadBytes = 1 << 20;
// The analyzer's USB port hands bytes over in frames of 1 ms: no reply comes back sooner. Without
// it a whole read-back would pass between two looks of a front end's timer.
constexpr auto kTurnaround = std::chrono::milliseconds(1);
std::atomic<int> portsMade{0};
}  // namespace

struct SimLocalLine : SimLine {
  std::shared_ptr<SimBoard> board;
  std::string name;

  std::mutex mu;  // all below; the board is served under it too
  std::condition_variable cv;
  bool open = false;
  bool stopped = false;
  bool dtr = false;
  bool woken = false;  // Wake() came: the wait under way, or the next one, ends
  int baud = 0;
  SimClock::time_point goneAt = SimClock::time_point::max();  // unplugged from then on
  SimClock::time_point cursor{};  // the board's clock while it serves: never behind the real one
  struct Chunk {
    SimClock::time_point at;  // readable from then on
    std::string bytes;
  };
  std::deque<Chunk> rx;  // replies, in the order sent
  size_t rxTaken = 0;    // bytes of the first chunk read already
  size_t rxBytes = 0;    // unread bytes, those still on their way included

  SimLocalLine(std::shared_ptr<SimBoard> b, std::string n)
      : board(std::move(b)), name(std::move(n)) {}

  bool Gone(SimClock::time_point t) const { return stopped || t >= goneAt; }

  size_t Ready(SimClock::time_point now) const {
    size_t n = 0;
    for (const Chunk& c : rx) {
      if (c.at > now) break;
      n += c.bytes.size();
    }
    return n - rxTaken;
  }

  // When more than moreThan bytes will be readable (max: not with what was sent so far).
  SimClock::time_point WhenMoreThan(size_t moreThan) const {
    size_t n = 0;
    for (const Chunk& c : rx) {
      n += c.bytes.size();
      if (n - rxTaken > moreThan) return c.at;
    }
    return SimClock::time_point::max();
  }

  void DropReady(SimClock::time_point now) {
    while (!rx.empty() && rx.front().at <= now) {
      rxBytes -= rx.front().bytes.size() - rxTaken;
      rxTaken = 0;
      rx.pop_front();
    }
  }

  void Vanish(SimClock::time_point at) {
    goneAt = std::min(goneAt, at);
    board->Unplugged();
    rx.clear();
    rxTaken = rxBytes = 0;
    cv.notify_all();
  }

  // SimLine, called under mu while the board serves.
  SimClock::time_point Now() override { return cursor; }
  bool WaitUntil(SimClock::time_point t) override {
    cursor = std::max(cursor, t);
    return !Gone(cursor);
  }
  bool Send(const char* data, size_t n) override {
    if (Gone(cursor)) return false;
    if (rxBytes + n > kMaxUnreadBytes) {
      board->Note("reply lost: nobody reads the port");
      return false;
    }
    rx.push_back({cursor, std::string(data, n)});
    rxBytes += n;
    return true;
  }
};

namespace {
class SimPortBackend : public TPortBackend {
 public:
  explicit SimPortBackend(std::shared_ptr<SimLocalLine> line) : line_(std::move(line)) {}
  ~SimPortBackend() override { Close(); }

  void Open(const std::string& device, TBaudRate rate) override {
    auto& l = *line_;
    std::lock_guard<std::mutex> lock(l.mu);
    const auto now = SimClock::now();
    if (l.Gone(now)) throw MakeCommError(ECommError::Kind::NoSuchPort, ENOENT, device);
    if (l.open) throw MakeCommError(ECommError::Kind::Busy, EBUSY, device);
    l.open = mine_ = true;
    l.baud = static_cast<int>(BaudValue(rate));
    l.dtr = false;
    l.DropReady(now);  // stale input, as the serial port discards it at open
  }

  void Close() override {
    if (!mine_) return;
    std::lock_guard<std::mutex> lock(line_->mu);
    line_->open = mine_ = false;
  }

  bool IsOpen() const override { return mine_; }

  int Write(const void* buf, int n) override {
    auto& l = *line_;
    std::lock_guard<std::mutex> lock(l.mu);
    const auto now = SimClock::now();
    if (l.Gone(now)) throw GoneError();
    if (n <= 0) return 0;
    l.board->Receive(static_cast<const char*>(buf), static_cast<size_t>(n), l.baud, now);
    l.cursor = std::max(l.cursor, now + kTurnaround);
    while (!l.board->UnplugWanted() && l.board->ServeNext(l)) {
    }
    if (l.board->UnplugWanted()) l.Vanish(l.cursor);
    l.cv.notify_all();
    return n;
  }

  int Read(void* buf, int n) override {
    auto& l = *line_;
    std::lock_guard<std::mutex> lock(l.mu);
    const auto now = SimClock::now();
    if (l.Gone(now)) throw GoneError();
    char* out = static_cast<char*>(buf);
    int done = 0;
    while (done < n && !l.rx.empty() && l.rx.front().at <= now) {
      const std::string& b = l.rx.front().bytes;
      const size_t take = std::min(b.size() - l.rxTaken, static_cast<size_t>(n - done));
      std::memcpy(out + done, b.data() + l.rxTaken, take);
      done += static_cast<int>(take);
      l.rxTaken += take;
      l.rxBytes -= take;
      if (l.rxTaken == b.size()) {
        l.rx.pop_front();
        l.rxTaken = 0;
      }
    }
    return done;
  }

  int InQueCount() override {
    auto& l = *line_;
    std::lock_guard<std::mutex> lock(l.mu);
    const auto now = SimClock::now();
    return l.Gone(now) ? -1 : static_cast<int>(l.Ready(now));
  }

  bool WaitForInput(int timeoutMs, int moreThan) override {
    auto& l = *line_;
    const size_t more = static_cast<size_t>(std::max(moreThan, 0));
    const auto deadline = SimClock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    std::unique_lock<std::mutex> lock(l.mu);
    for (;;) {
      const auto now = SimClock::now();
      if (l.Gone(now) || l.Ready(now) > more) return true;
      if (l.woken) {
        l.woken = false;
        return true;
      }
      if (now >= deadline) return false;
      l.cv.wait_until(lock, std::min({deadline, l.WhenMoreThan(more), l.goneAt}));
    }
  }

  void Wake() override {
    std::lock_guard<std::mutex> lock(line_->mu);
    line_->woken = true;
    line_->cv.notify_all();
  }

  void PurgeIn() override {
    std::lock_guard<std::mutex> lock(line_->mu);
    line_->DropReady(SimClock::now());
  }

  void PurgeOut() override {}  // writes are taken whole at once: nothing waits to go out

  void SetDTR() override {
    std::lock_guard<std::mutex> lock(line_->mu);
    line_->dtr = true;
  }

 private:
  std::shared_ptr<SimLocalLine> line_;
  bool mine_ = false;  // this backend holds the port open

  ECommError GoneError() const { return MakeCommError(ECommError::Kind::Gone, EIO, line_->name); }
};
}  // namespace

SimLocalPort::SimLocalPort(std::shared_ptr<SimBoard> board)
    : line_(std::make_shared<SimLocalLine>(std::move(board),
                                           "/qxsim/" + std::to_string(++portsMade))) {}

SimLocalPort::~SimLocalPort() { Stop(); }

void SimLocalPort::Start() {
  if (started_) return;
  line_->board->OpenLog();
  RegisterLocalPort(line_->name, [line = line_]() -> std::unique_ptr<TPortBackend> {
    return std::make_unique<SimPortBackend>(line);
  });
  started_ = true;
}

void SimLocalPort::Stop() {
  if (!started_ || stopped_) return;
  stopped_ = true;
  UnregisterLocalPort(line_->name);
  {
    std::lock_guard<std::mutex> lock(line_->mu);
    line_->stopped = true;
    line_->cv.notify_all();
  }
  line_->board->WriteDump();
  line_->board->CloseLog();
}

void SimLocalPort::Unplug() {
  std::lock_guard<std::mutex> lock(line_->mu);
  line_->Vanish(SimClock::now());
}

std::string SimLocalPort::PortPath() const { return line_->name; }

bool SimLocalPort::DtrRaised() const {
  std::lock_guard<std::mutex> lock(line_->mu);
  return line_->dtr;
}
