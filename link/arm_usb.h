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
#include <string>

#include "CommInt.h"
#include "Thread.h"
#include "Trace.h"
#include "frames.h"
#include "waits.h"

// Job codes of FJob.
constexpr int32_t jobIdle = 0;
constexpr int32_t jobErase = 4;
constexpr int32_t jobRead = 5;
constexpr int32_t jobWrite = 6;
constexpr int32_t jobStop = 7;
constexpr int32_t jobProtect = 10;
constexpr int32_t jobRun = 65;

// Answers of the start operations. Anything but startOK means nothing was started.
constexpr int32_t startOK = 1;
constexpr int32_t startBusy = -1;     // a job runs, or its last step has not finished yet
constexpr int32_t startNoFile = -2;   // the job's file cannot be created or opened
constexpr int32_t startNoRange = -3;  // no such region, empty file, or past the region's end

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
  int32_t job = jobIdle;  // the job that ended
  uint32_t address = 0;   // GivenUp, PortFailed: the block it stopped at
  int tries = 0;          // GivenUp
  bool silent = false;    // GivenUp: the device answered nothing at all
  bool noisy = false;     // GivenUp: the line never went quiet (the peer keeps sending)
  ECommError::Kind portKind = ECommError::Kind::Other;  // PortFailed
  int osError = 0;                                      // PortFailed, FileFailed
  std::string portText;                                 // PortFailed: the serial layer's sentence
  std::string text;        // FileFailed: the system's sentence; Internal: what went wrong
  bool fileWrite = false;  // FileFailed: writing (a read job's file) rather than reading
};

// A wait that heard nothing at all from the device, as the worker noted it last. seq counts
// them from the worker's start, so a poller sees each one once.
struct TSilentWait {
  int seq = 0;
  int32_t job = 0;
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

class Tarm_SER : public TThread {
 public:
  Tarm_SER() = default;
  ~Tarm_SER() override;

  std::string FPortName;              // set before Start()
  std::unique_ptr<TComm> FComm;       // made and opened by the worker as it starts
  std::atomic<int32_t> FPortOpen{0};  // 1 once the port is open with DTR raised
  TTrace* FTrace = nullptr;           // set before Start(): every frame and reply is recorded
  // Set before Start(): asked throughout the port's open; true gives the open up (Ctrl-C, close).
  std::function<bool()> FCancel;

  // Shared with the thread that starts and follows jobs. A start writes FJob last.
  std::atomic<int32_t> FJob{jobIdle};
  std::atomic<int32_t> FBlocks{0};
  std::atomic<bool> FError{false};
  std::atomic<int32_t> FTarget{0};
  std::atomic<uint32_t> FStartAddr{0};
  std::atomic<uint32_t> FCurAddr{0};
  std::atomic<uint32_t> FEndAddr{0};
  std::string FFileName;  // set before a start operation, on the same thread
  std::atomic<std::FILE*> FFile{nullptr};
  std::atomic<bool> FResend{false};
  std::atomic<int32_t> FProtectWord{0};

  // Frame buffers, used by one thread at a time.
  uint8_t FTxBuf[kTxBufBytes] = {};
  uint8_t FBlock[kBlockBytes] = {};
  uint8_t FBlockLen = 0;

  // Start operations: startOK, startBusy, startNoFile or startNoRange.
  int32_t BeginRead0(uint8_t region, int32_t length);  // length 0: the whole region
  int32_t BeginRead1(uint8_t region, int32_t length);
  int32_t BeginWrite0(uint8_t region, int32_t& size);  // size written only when started
  int32_t BeginWrite1(uint8_t region, int32_t& size);
  int32_t BeginErase1();
  int32_t BeginReadProtection();
  int32_t BeginRun();

  // Stores a job code and wakes the idle worker. A plain store into FJob is seen as well,
  // after at most kIdleWaitMs.
  void SetJob(int32_t job);

  void OpenPort();   // on the worker thread, from Execute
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

  // How the last job ended; read it once FJob is jobIdle.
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
  int32_t BeginRead(int32_t target, uint8_t region, int32_t length);
  int32_t BeginWrite(int32_t target, uint8_t region, int32_t& size);
  int32_t BeginAtProtectBlock(int32_t job);
  bool CanStart();
  void Step(int32_t job);
  void ReadStep();
  void WriteStep();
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
  int32_t FStepJob = jobIdle;               // the job whose step runs the frame operations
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
