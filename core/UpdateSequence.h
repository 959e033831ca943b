// The automatic update: protection check, write of the image into region 0 of target 0,
// read-back beside the image, comparison, clean-up. One sequence for the window and the
// command-line flasher; each supplies how it logs, follows and waits for a job.
#pragma once

#include <cstdint>
#include <string>

class Tarm_SER;

// The product's protection marker: besides 0 the one protection word that lets an update go on.
constexpr uint32_t ProtectMarker = 0xC3A5A53C;

constexpr int kProtectJudgeMs = 150;     // the word is judged this long after its read started
constexpr int kAfterWriteMs = 500;       // between the end of the write and the read-back
constexpr int kRunBeforeCloseMs = 1200;  // lets the worker send the run request before closing
constexpr int kCompareChunkBytes = 200;

// What the front end does for the sequence.
class UpdateHost {
 public:
  virtual ~UpdateHost() = default;
  virtual void Log(const std::string& line) = 0;
  // Runs the protection check and answers its verdict (the window keeps it in FProtectOK).
  virtual bool CheckProtection() = 0;
  virtual void FollowJob() = 0;      // a job has started: follow its progress
  virtual void WaitForJob() = 0;     // until the followed job has ended; at once when none
  virtual void ResetProgress() = 0;  // the bar back to 0 before the read-back
  // True once the user has asked to quit: the sequence stops at its next wait.
  virtual bool Cancelled() { return false; }
};

enum class RunEnd {
  ProtectionFailed,  // "There is a problem": nothing more happens, the link stays up
  Verified,          // "Update made with succes": the device holds the image
  Failed,            // file missing, or the comparison failed
  Cancelled,         // the user quit during the run
};

// Percentage of a job: done / span * 100 truncated, both unsigned 32-bit differences; 0 when
// either is 0. Above 100 once the last block has run past the end (a bar shows it full).
int JobPercent(uint32_t start, uint32_t cur, uint32_t end);
int JobPercent(const Tarm_SER& worker);

bool ProtectionAcceptable(int32_t word);
// Starts the protection-word read (a running job keeps the earlier word), waits
// kProtectJudgeMs and judges the word the worker holds then.
bool CheckProtection(Tarm_SER& worker);

struct LocalTime {
  int year, month, day, hour, minute, second, millisecond;
};
LocalTime NowLocal();
// Folder of the image (with its delimiter) + "USB" + the clock's fields without leading zeros +
// ".b79".
std::string ReadBackFileName(const std::string& firmware, const LocalTime& t);

// Compares the firmware file with the read-back file over the firmware's length; always deletes
// the read-back file.
bool FilesEqual(const std::string& firmware, const std::string& readBack);
struct TCompare {
  bool equal = false;
  int64_t offset = -1;  // first byte of the image that differs or is missing; -1: not opened
};
TCompare CompareFiles(const std::string& firmware, const std::string& readBack);

// Runs the sequence up to the verdict. The caller starts the firmware and closes the link on
// Verified, and asks about a retry on Failed.
RunEnd RunUpdateSteps(Tarm_SER& worker, const std::string& firmware, UpdateHost& host);
