// A record of every frame sent and every reply received on a link, one line each, for support
// cases: milliseconds since the trace began, direction, baud rate, length, and the bytes as text
// with the non-printable ones escaped (\r, \n, \\, \xNN).
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "serial/CommInt.h"

class TTrace {
 public:
  enum class TDir { Sent, Received };
  // Creates (replaces) a regular file; nullptr with one plain reason in error when it cannot
  // (a pipe, a device or a folder is refused without waiting and left as it was).
  static std::unique_ptr<TTrace> Create(const std::string& path, std::string& error);
  ~TTrace();
  TTrace(const TTrace&) = delete;
  TTrace& operator=(const TTrace&) = delete;

  // Safe from any thread; lines are written whole and flushed, so a crash keeps them.
  void Bytes(TDir dir, TBaudRate baud, const void* bytes, int n);

  static std::string Escaped(const void* bytes, int n);

 private:
  explicit TTrace(std::FILE* f) : f_(f) {}
  std::FILE* f_;
  std::mutex lock_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// Writes and reads of a port that go into the trace when there is one.
int TracedWrite(TComm& port, TTrace* trace, const void* bytes, int n);
int TracedRead(TComm& port, TTrace* trace, void* bytes, int n);
