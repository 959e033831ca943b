#include "Trace.h"

#include <cerrno>
#include <system_error>

#include "files/Files.h"

std::unique_ptr<TTrace> TTrace::Create(const std::string& path, std::string& error) {
  // A pipe, a device or a folder under the name is refused at once and left as it was; a link
  // under it is replaced, whatever it leads to left as it was.
  plat::TOpened opened = plat::ReplaceWithNewFile(path);
  if (!opened.file) {
    error = "the trace file " + opened.reason;
    return nullptr;
  }
  // Unbuffered: each line is one write whose outcome is known at once.
  std::setvbuf(opened.file, nullptr, _IONBF, 0);
  return std::unique_ptr<TTrace>(new TTrace(opened.file, path));
}

TTrace::~TTrace() { std::fclose(f_); }

std::string TTrace::Escaped(const void* bytes, int n) {
  static const char kHex[] = "0123456789ABCDEF";
  const auto* b = static_cast<const unsigned char*>(bytes);
  std::string s;
  for (int i = 0; i < n; ++i) {
    const unsigned char c = b[i];
    if (c == '\\') {
      s += "\\\\";
    } else if (c == '\r') {
      s += "\\r";
    } else if (c == '\n') {
      s += "\\n";
    } else if (c >= 0x20 && c < 0x7F) {
      s += static_cast<char>(c);
    } else {
      s += {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return s;
}

void TTrace::Bytes(TDir dir, TBaudRate baud, const void* bytes, int n) {
  if (n <= 0) return;
  const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start_)
                           .count();
  const std::string line = std::to_string(ms) + (dir == TDir::Sent ? " sent " : " recv ") +
                           (baud == br3000000 ? "3000000 " : "115200 ") + std::to_string(n) + " " +
                           Escaped(bytes, n) + "\n";
  std::lock_guard<std::mutex> lock(lock_);
  if (fault_.frame != 0) return;
  errno = 0;
  if (std::fwrite(line.data(), 1, line.size(), f_) == line.size()) {
    ++frames_;
    return;
  }
  const int err = errno != 0 ? errno : ENOSPC;  // a short write without a reason: the disk is full
  fault_.frame = frames_ + 1;
  fault_.system = std::generic_category().message(err);
}

TTrace::TFault TTrace::Fault() {
  std::lock_guard<std::mutex> lock(lock_);
  return fault_;
}

int TracedWrite(TComm& port, TTrace* trace, const void* bytes, int n) {
  const int sent = port.Write(bytes, n);
  if (trace) trace->Bytes(TTrace::TDir::Sent, port.BaudRate, bytes, n);
  return sent;
}

int TracedRead(TComm& port, TTrace* trace, void* bytes, int n) {
  const int got = port.Read(bytes, n);
  if (trace) trace->Bytes(TTrace::TDir::Received, port.BaudRate, bytes, got);
  return got;
}
