// Output of the command-line flasher: log lines on stdout, reasons on stderr, progress as a bar
// on a terminal and as plain lines otherwise.
#pragma once

#include <string>

class Terminal {
 public:
  Terminal();
  void Line(const std::string& text);    // one log line on stdout
  void Reason(const std::string& text);  // the one plain reason of a failure, on stderr
  void Progress(const std::string& what, int percent);
  void EndProgress();

 private:
  bool bar_;  // stderr is a terminal
  int shown_ = -1;
  std::string what_;
};
