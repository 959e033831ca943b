// Link worker: a thread that owns the serial link to the bootloader and runs one job at a
// time over the device's memory map, one block per pass.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "JobKinds.h"
#include "MemoryMap.h"
#include "Trace.h"
#include "frames.h"
#include "serial/CommInt.h"
#include "system/Thread.h"
#include "waits.h"

// How the last job ended, kept by the worker where it happened.
enum class TJobEndCause {
  None,        // no job has ended since the last start
  Done,        // ran over its whole range (or its one step)
  GivenUp,     // a block failed kMaxBlockTries times, or kMaxSilentWaits silent waits, in a row
  PortFailed,  // the serial port failed inside a step (device unplugged)
  FileFailed,  // the job's file could not be read or written (disk full, stick pulled)
  Internal,    // anything else that went wrong inside a step: text says what
  Stopped,     // StopJob
  Aborted,     // AbortJob, or FJob set to jobIdle from outside
};

struct TJobEnd {
  TJobEndCause cause = TJobEndCause::None;
  TJobCode job = TJobCode::jobIdle;  // the job that ended
  uint32_t address = 0;              // GivenUp, PortFailed: the block it stopped at
  int tries = 0;                     // GivenUp
  bool silent = false;               // GivenUp: the device answered nothing at all
  bool noisy = false;                // GivenUp: the line never went quiet (the peer keeps sending)
  std::optional<ECommError> port;    // PortFailed: the serial layer's error, its sentence and all
  int osError = 0;                   // FileFailed
  std::string text;                  // FileFailed: the system's sentence; Internal: what went wrong
  bool fileWrite = false;            // FileFailed: writing (a read job's file) rather than reading
};

// A wait that heard nothing at all from the device, as the worker noted it last. seq counts
// them from the worker's start, so a poller sees each one once.
struct TSilentWait {
  int seq = 0;
  TJobCode job = TJobCode::jobIdle;
  uint32_t address = 0;
  int waitMs = 0;  // how long the wait heard nothing
  int tryNo = 0;   // the block's silent waits so far, 1 to kMaxSilentWaits
};

// Why the worker's port did not open.
struct TOpenError {
  bool failed = false;
  ECommError::Kind kind = ECommError::Kind::Other;
  int osError = 0;
  std::string text;
};

// The bytes a write job sends, held in memory (read once, so every block comes from the same
// image that was checked).
using TImageBytes = std::shared_ptr<const std::vector<uint8_t>>;

// What one start sets up, as the job table's row and the request give it. The job's file is
// the one named by SetFileName before the start.
struct TJobStart {
  TJobCode job = TJobCode::jobIdle;
  int32_t target = 0;
  std::optional<uint8_t> region;  // the job runs from the region's first address on
  // Without a region: the address of the job's one step, its first address too. Neither (the
  // erase, over its whole target): from address 0, the range of the job before left as it was.
  std::optional<uint32_t> address;
  int32_t length = 0;  // a region job with no file to read: bytes from its start, 0 for all
  TJobFile file = TJobFile::None;
  std::FILE* given = nullptr;  // Creates: a file the caller made, taken with every answer
  TImageBytes image;           // Reads: the bytes held in memory instead of the file
  int32_t* size = nullptr;     // Reads: the bytes the job writes, set only when it starts
};

// A start of a job kind of the table on target (and region, for a kind that takes one).
inline TJobStart JobStartOf(TJobKind kind, int32_t target, int region, int32_t length) {
  const TJobKindRow& row = JobKindRow(kind);
  TJobStart s;
  s.job = row.code;
  s.target = target;
  if (row.takesRegion) s.region = static_cast<uint8_t>(region);
  s.length = length;
  s.file = row.file;
  return s;
}

class Tarm_SER : public TThread {
 public:
  Tarm_SER() = default;
  ~Tarm_SER() override;

  // ---- before Start() ----
  void SetPortName(const std::string& name) { FPortName = name; }
  void SetTrace(TTrace* trace) { FTrace = trace; }
  // Asked throughout the port's open; true gives the open up (Ctrl-C, close).
  void SetCancel(std::function<bool()> cancel) { FCancel = std::move(cancel); }

  // ---- what the thread that starts and follows jobs reads ----
  bool PortOpen() const { return FPortOpen.load() == 1; }
  // What the open port is as the system numbers it (TComm::OpenedNode); once OpenTried().
  std::string OpenedNode() const { return OpenTried() ? FOpenedNode : std::string(); }
  TJobCode Job() const { return FJob.load(); }
  // Sleeps until the job has ended or ms have passed; true when it has ended.
  bool WaitIdle(int ms);
  int32_t Blocks() const { return FBlocks.load(); }
  bool Error() const { return FError.load(); }
  int32_t Target() const { return FTarget.load(); }
  uint32_t StartAddr() const { return FStartAddr.load(); }
  uint32_t CurAddr() const { return FCurAddr.load(); }
  uint32_t EndAddr() const { return FEndAddr.load(); }
  int32_t ProtectWord() const { return FProtectWord.load(); }
  bool FileOpen() const { return FFile.load() != nullptr; }
  bool Resending() const { return FResend.load(); }
  int32_t Retried() const { return FRetried.load(); }  // failed tries of the job's blocks
  // The file of the next start (set on the thread that starts jobs, before the start).
  void SetFileName(const std::string& name) { FFileName = name; }
  const std::string& FileName() const { return FFileName; }
  // The last block received (after a wait run on the calling thread, as QueryHeader1's).
  std::span<const uint8_t> LastBlock() const { return {FBlock, FBlockLen}; }
  // Bytes the worker's port holds unread; -1 without a port.
  int PortWaiting() const { return FComm ? FComm->InQueCount() : -1; }
  bool HasPort() const { return FComm != nullptr; }

  using TThread::Start;  // the thread's own, with no job
  // Every job starts here: busy, range and file checked, the fields set, FJob written last.
  TStartAnswer Start(const TJobStart& job);
  // Start operations, one job each.
  TStartAnswer BeginRead0(uint8_t region, int32_t length);  // length 0: the whole region
  // The same into a file the caller made and keeps a handle of its own on (to read it back
  // without going by its name again); the worker takes file with every answer and closes it
  // as any job's file. FileName() names it in reasons.
  TStartAnswer BeginRead0(uint8_t region, int32_t length, std::FILE* file);
  TStartAnswer BeginRead1(uint8_t region, int32_t length);
  TStartAnswer BeginWrite0(uint8_t region, int32_t& size);  // size written only when started
  TStartAnswer BeginWrite1(uint8_t region, int32_t& size);
  // A write of bytes held in memory instead of the file; FileName() names them in reasons.
  TStartAnswer BeginWrite0(uint8_t region, const TImageBytes& image, int32_t& size);
  TStartAnswer BeginErase1();
  TStartAnswer BeginReadProtection();
  TStartAnswer BeginRun();

  // Stores a job code and wakes the idle worker. jobIdle from outside ends the job after its
  // block, its file left for the next start or an abort to close (the progress window's Cancel).
  void SetJob(TJobCode job);

  void ClosePort();  // a running job is aborted first
  void StopJob();    // the worker ends the job at its next pass
  // Ends the job now; its file is closed by the worker once its step is over (waited for, at
  // most kFileCloseWaitMs): false when the file is still open after that.
  bool AbortJob();
  void QueryHeader1();

  // Frame operations; they run on the thread that calls them.
  void SendRequest(uint8_t target, uint32_t addr, uint8_t cmd, int32_t length);
  void SendData(uint8_t target, uint32_t addr, uint8_t cmd, int32_t length);
  bool WaitAck();
  bool ReceiveBlock();
  // Opens the port on the calling thread, as Execute does first (tests of the frame waits).
  void OpenPort();

  // How the last job ended; read it once Job() is jobIdle.
  TJobEnd LastJobEnd() const;
  TSilentWait LastSilentWait() const;
  // Why the last start answered startNoFile: one sentence with the file and what to do.
  std::string StartFileReason() const;
  // Once the open attempt is over (OpenTried), why it failed.
  bool OpenTried() const { return FOpenTried.load(); }
  TOpenError OpenError() const;
  // Why the last QueryHeader1 failed on the port (failed false: it did not).
  TOpenError QueryError() const;

 protected:
  void Execute() override;
  void TerminatedSet() override;

 private:
  void ResetCounts();
  bool CanStart();
  void Step(TJobCode job);
  void ReadStep();
  void WriteStep();
  bool NextWriteBlock();
  bool BlockFailed();
  void EndJob(TJobEndCause cause);
  void NoteEnd(const TJobEnd& end);
  void CloseJobFile();
  bool ReleaseFile();
  bool FinishJobFile();
  void FileFailed(bool writing, int osError);
  TJobEnd EndHere(TJobEndCause cause) const;
  void NoteFailure(const TJobEnd& end);
  bool PortSettled();
  TComm& Port();
  bool DecodeReply(TComm& port, int waiting, uint8_t* reply);
  bool WaitAbandoned() const;
  void NoteAbandoned(bool ack);
  void NoteLate(bool ack);
  void DrainLateReply(TComm& port);
  void NoteSilent(int waitMs, int tryNo);
  bool StepStillWanted() const { return FJob.load() == FStepJob; }
  void WaitForJob();
  void WakePort();

  std::string FPortName;
  std::unique_ptr<TComm> FComm;       // made and opened by the worker as it starts
  std::string FOpenedNode;            // written before FOpenTried, read after it
  std::mutex FPortLock;               // FComm made or dropped, against a wake from outside
  std::atomic<int32_t> FPortOpen{0};  // 1 once the port is open with DTR raised
  TTrace* FTrace = nullptr;
  std::function<bool()> FCancel;

  // Shared with the thread that starts and follows jobs. A start writes FJob last.
  std::atomic<TJobCode> FJob{TJobCode::jobIdle};
  std::atomic<int32_t> FBlocks{0};
  std::atomic<bool> FError{false};
  std::atomic<int32_t> FTarget{0};
  std::atomic<uint32_t> FStartAddr{0};
  std::atomic<uint32_t> FCurAddr{0};
  std::atomic<uint32_t> FEndAddr{0};
  std::string FFileName;
  std::atomic<std::FILE*> FFile{nullptr};
  std::atomic<bool> FResend{false};
  std::atomic<int32_t> FProtectWord{0};
  std::atomic<int32_t> FRetried{0};
  TImageBytes FImage;  // a write from memory: set by its start, read by the worker's steps

  // Frame buffers, used by one thread at a time.
  uint8_t FTxBuf[kTxBufBytes] = {};
  uint8_t FBlock[kBlockBytes] = {};
  uint8_t FBlockLen = 0;

  std::atomic<bool> FInStep{false};   // the worker is inside a job step
  std::atomic<bool> FClosing{false};  // ClosePort wants the port back
  std::atomic<bool> FOpenTried{false};
  std::atomic<int32_t> FFailedTries{0};
  std::atomic<int32_t> FSilentTries{0};
  std::atomic<int32_t> FNoisyTries{0};
  bool FDrainNoisy = false;  // the last wait for a quiet line before a frame was never quiet
  std::atomic<bool> FExited{false};         // Execute has returned: the file is the caller's
  std::atomic<bool> FReleaseWanted{false};  // an abort wants the worker to close the file
  bool FWaitSilent = false;                 // the last reply wait heard nothing at all
  TJobCode FStepJob = TJobCode::jobIdle;    // the job whose step runs the frame operations
  bool FNotSent = false;                    // the last send refused a frame that does not fit
  // A reply wait ended without its whole reply: the reply may still be on its way.
  bool FLateReply = false;
  bool FLateIsAck = false;
  bool FLateCutShort = false;  // ended from outside before its time, rather than run out
  std::chrono::steady_clock::time_point FLateSince{};
  std::chrono::steady_clock::time_point FSentAt{};
  mutable std::mutex FEndLock;  // FLastEnd and FOpenError
  TJobEnd FLastEnd;
  TOpenError FOpenError;
  TSilentWait FSilent;
  TOpenError FQueryError;
  std::string FStartFileReason;
  std::mutex FWakeLock;
  std::condition_variable FWake;
};
