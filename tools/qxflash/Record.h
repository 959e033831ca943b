// --record FILE: one JSON object per device run, one line each, appended and on the disk before
// the next result, so that a line shows which device got which image, when, and how it went.
// The same line goes to stdout for a program that reads the results (--json, --record -).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "DeviceRun.h"
#include "files/Journal.h"
#include "ports/PortWatch.h"

// The version of the line's fields, its "schema": 2 adds the station, tags, versions, phases,
// bytes and the read-back's hash to the fields of 1 (which had no schema field).
constexpr int kRecordSchema = 2;

struct TRecordLine {
  const char* command = "update";  // "update", "verify", "watch", a single job's name
  std::string port;
  TUsbIdentity usb;
  const TImage* image = nullptr;
  TDeviceRun run;
  std::string station;                                    // --station, empty: none
  std::vector<std::pair<std::string, std::string>> tags;  // --tag, in the order given
};

// The line of a device run with the command line's station and tags.
TRecordLine RecordOf(const TOptions& o, const char* command, const std::string& port,
                     const TUsbIdentity& usb, const TImage& image, const TDeviceRun& run);

// The line as written (no newline); its fields in the README's table: time, host, tool first.
std::string RecordText(const TRecordLine& line);

// The name --record takes for stdout.
constexpr const char* kRecordStdout = "-";

class TRecord {
 public:
  // path: the record file (empty or kRecordStdout: none); toStdout: each line on stdout too.
  // nullptr with the reason said when the file cannot be opened for appending.
  static std::unique_ptr<TRecord> Open(const std::string& path, Terminal& term,
                                       bool toStdout = false);
  // Safe from any thread. False (and from then on always false) with the reason said once.
  bool Write(const TRecordLine& line, Terminal& term);
  bool Failed();

 private:
  TRecord(std::unique_ptr<plat::TJournal> j, bool toStdout)
      : journal_(std::move(j)), toStdout_(toStdout) {}
  std::mutex lock_;
  std::unique_ptr<plat::TJournal> journal_;  // nullptr: no file
  bool toStdout_ = false;
  bool failed_ = false;
};

// --record and --json as update, verify and watch open them: never the firmware file;
// nullptr-free true when neither was asked for; false with the reason said.
bool OpenRecordFile(const TOptions& o, std::unique_ptr<TRecord>& record, Terminal& term);
