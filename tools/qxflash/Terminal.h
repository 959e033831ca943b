// Output of the command-line flasher: log lines on stdout, reasons on stderr, and each running
// device's progress: on a terminal one live line per device, kept in place below the log (with
// the station's tally under them); otherwise plain lines.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// Writes UTF-8 text to stdout or stderr: on a Windows console through its wide call (the console
// shows the console code page otherwise), to a pipe or a file as the UTF-8 bytes.
void Print(std::FILE* stream, const std::string& text);

// -1: only results and reasons (-q); 0: as usual; 1: also the phases' times and the retried
// blocks (-v). Set once, before the first line.
void SetVerbosity(int verbosity);
int Verbosity();

// With the results for programs on stdout (--json, --record -), the log lines and the results
// for people go to stderr, so that stdout holds nothing but the record's lines. Set once, before
// the first line.
void SetLogOnStderr(bool onStderr);
// stdout, or stderr while stdout holds the record's lines.
std::FILE* LogStream();

// One device's live line: what it does, and while a job moves bytes how far it is.
struct TLive {
  std::string name;  // "ttyACM0"
  std::string what;  // "write", or a phase's words ("asking the application ...")
  bool transfer = false;
  int percent = 0;
  int64_t done = 0, total = 0;  // bytes
  double seconds = 0;           // since the phase began
  double rate = 0;              // bytes a second; 0 while not known
};

// The live line fitted into columns (one less, so that no terminal wraps it): the bar shrinks
// first, then the fields drop: elapsed, the bar, time left, rate, bytes.
std::string FitLive(const TLive& live, int columns);

// Several devices at once each have their own Terminal, with the port as a prefix of every line;
// lines from different threads never mix.
class Terminal {
 public:
  explicit Terminal(std::string prefix = {});
  ~Terminal();  // its live line goes
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  void Line(const std::string& text);    // one log line on stdout (not with -q)
  void Detail(const std::string& text);  // a log line only with -v
  void Result(const std::string& text);  // a result line on stdout, also with -q
  void Reason(const std::string& text);  // the one plain reason of a failure, on stderr
  // The device's live line on a terminal; elsewhere a plain line every 10 % of a transfer.
  void Show(const TLive& live);
  void EndShow();
  // The line below the devices' live lines (the station's tally); empty: none.
  void Footer(const std::string& text);
  // Progress is drawn in place (a terminal that takes cursor movement, not -q).
  static bool Live();
  // One record line (already made harmless) and its newline on stdout, flushed, never mixed
  // with another thread's line.
  static void RecordLine(const std::string& text);
  const std::string& Prefix() const { return prefix_; }

 private:
  std::string prefix_;
  int shown_ = -1;  // plain lines: the last percentage said
  std::string what_;
};
