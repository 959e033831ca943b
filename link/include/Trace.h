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

  // Safe from any thread; each line goes to the file in one write, so a crash keeps it. A write
  // that does not go whole (a full disk) never stops the link: it is kept as the fault, and
  // nothing more is written, so the file holds every frame up to it.
  void Bytes(TDir dir, TBaudRate baud, const void* bytes, int n);

  // The first line that could not be written whole: its frame (1 for the first line), and the
  // system's sentence. frame 0 while every line went whole.
  struct TFault {
    long long frame = 0;
    std::string system;
  };
  TFault Fault();
  const std::string& Path() const { return path_; }

  static std::string Escaped(const void* bytes, int n);

 private:
  TTrace(std::FILE* f, std::string path) : f_(f), path_(std::move(path)) {}
  std::FILE* f_;
  const std::string path_;
  std::mutex lock_;
  long long frames_ = 0;  // lines written whole
  TFault fault_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// Writes and reads of a port that go into the trace when there is one.
int TracedWrite(TComm& port, TTrace* trace, const void* bytes, int n);
int TracedRead(TComm& port, TTrace* trace, void* bytes, int n);
