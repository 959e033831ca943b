// Output of the command-line flasher: log lines on stdout, reasons on stderr, progress as a bar
// on a terminal and as plain lines otherwise.
#pragma once

#include <cstdio>
#include <string>

// Writes UTF-8 text to stdout or stderr: on a Windows console through its wide call (the console
// shows the console code page otherwise), to a pipe or a file as the UTF-8 bytes.
void Print(std::FILE* stream, const std::string& text);

// Several devices at once each have their own Terminal, with the port as a prefix of every line;
// lines from different threads never mix.
class Terminal {
 public:
  // bar: a bar on a terminal; without it (or with several devices) plain lines.
  explicit Terminal(std::string prefix = {}, bool bar = true);
  void Line(const std::string& text);    // one log line on stdout
  void Reason(const std::string& text);  // the one plain reason of a failure, on stderr
  void Progress(const std::string& what, int percent);
  void EndProgress();

 private:
  std::string prefix_;
  bool bar_;  // stderr is a terminal
  int shown_ = -1;
  std::string what_;
};
