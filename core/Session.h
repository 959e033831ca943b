// One session per device link: it owns the handshake port and the link worker for the life of a
// link, and every job on that link goes through it, one at a time. Front ends (the window,
// qxflash) call it on one thread of theirs and hear what happens through one observer.
//
// The session runs on the caller's thread, as the window's handlers do: its pauses block, and
// its waits for a job give the front end a turn (Pump) every kWaitPassMs, so a window stays live.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "DeviceVersions.h"
#include "Image.h"
#include "JobKinds.h"
#include "Result.h"
#include "ports/PortWatch.h"
#include "ports/SameDevice.h"
#include "serial/CommInt.h"

class Tarm_SER;
class TTrace;
struct TPortReturnWait;
namespace plat {
class TMadeFile;
}

// What the session is doing. Anything but Idle refuses every other start.
enum class TActivity {
  Idle,
  Handshake,  // "Update Device" or the link start without handshake, up to the link being up
  Update,     // the automatic sequence, from the protection check to the link closed
  Job,        // a single job: from its start until it was seen to end
  Closing,    // the link is being closed
};

// Where an activity is, as a value (front ends never read it from log text).
enum class TPhase {
  Handshake,   // application firmware and boot probe
  Link,        // the worker is starting and opening its port
  Protection,  // protection word read and judged
  Write,       // the image goes into region 0
  Read,        // the read-back
  Compare,
  Run,  // the run request and the pause before the link closes
  Close,
  RunCheck,  // after the close: the new firmware asked for its status
  Job,       // a single job runs
};

// A wait that heard nothing from the device: the block, how long, and which silent wait of the
// block it was; the block's job ends after ofTries of them.
struct TSilentNote {
  uint32_t address = 0;
  int waitMs = 0;
  int tryNo = 0;
  int ofTries = 0;
};

// What the front ends show of the link, as values: the diagnostics label, the bars, a job's
// progress. Read it at any time; it changes nothing.
struct TLinkView {
  bool linkUp = false;               // a link worker runs
  bool portOpen = false;             // its port is open
  TJobCode job = TJobCode::jobIdle;  // the worker's job (jobIdle between jobs)
  int32_t blocks = 0;                // blocks done of the running or last job
  int32_t ofBlocks = 0;              // of all its blocks (read and write jobs)
  bool error = false;                // a block of the job failed at least once
  int percent = 0;                   // of the running or last job; above 100 means done
  int32_t retried = 0;               // failed tries of the job's blocks, all told
  int32_t protectWord = 0;
  bool fileOpen = false;  // the job's file is open
  std::string file;       // the job's file
};

struct TJobRequest {
  TJobKind kind = TJobKind::Read;
  int target = 0;
  int region = 0;
  std::string file;    // read: created (replaced); write: sent from its first byte
  int32_t length = 0;  // read: bytes from the region's start, 0 for the whole region
};

// What the runs on a link took and moved, as values, from its handshake on: seconds per phase
// (added up over the attempts; empty where the phase never ran), the bytes the device
// acknowledged and those read back, and the SHA-256 of the last read-back compared.
struct TRunFigures {
  std::optional<double> handshake;  // the handshake and the link's port opened
  std::optional<double> protection;
  std::optional<double> write;     // with the device's pause after it
  std::optional<double> readBack;  // the read job
  std::optional<double> compare;
  std::optional<double> runRequest;  // the run request and the pause that lets it go out
  std::optional<double> close;       // the link closed at the end of a run, its pauses included
  std::optional<double> runCheck;    // the port opened again and the status asked until answered
  int64_t bytesWritten = 0;
  int64_t bytesRead = 0;
  std::string readBackSha256;  // over the image's length; empty: nothing compared with the image

  // The figures of a later attempt added to these: seconds and bytes summed, a phase that ran in
  // either counted, the later read-back's hash where it has one.
  TRunFigures& operator+=(const TRunFigures& later) {
    for (auto [mine, theirs] : {std::pair{&handshake, &later.handshake},
                                {&protection, &later.protection},
                                {&write, &later.write},
                                {&readBack, &later.readBack},
                                {&compare, &later.compare},
                                {&runRequest, &later.runRequest},
                                {&close, &later.close},
                                {&runCheck, &later.runCheck}})
      if (*theirs) *mine = mine->value_or(0) + **theirs;
    bytesWritten += later.bytesWritten;
    bytesRead += later.bytesRead;
    if (!later.readBackSha256.empty()) readBackSha256 = later.readBackSha256;
    return *this;
  }
};

// The running job's bytes, told with each Progress: done of all, the block under way and the
// failed tries of the job's blocks so far.
struct TTransfer {
  int64_t done = 0;
  int64_t total = 0;
  uint32_t address = 0;
  int32_t retried = 0;
};

constexpr int kWaitPassMs = 10;  // one pass of a wait for a job, by default

class TSessionObserver {
 public:
  virtual ~TSessionObserver() = default;
  virtual void Log(const std::string& /*line*/) {
  }  // one line of the log, texts as the window has them
  virtual void Phase(TPhase /*phase*/) {}
  virtual void Progress(int /*percent*/) {}  // during the waits for a job; above 100 means done
  virtual void Transfer(const TTransfer& /*bytes*/) {}  // just before each Progress
  virtual void ProtectionJudged(bool /*ok*/, int32_t /*word*/) {}
  // A reply wait of the running job heard nothing at all from the device (one call a wait).
  virtual void SilentWait(const TSilentNote& /*note*/) {}
  virtual void Ended(TActivity /*what*/, const TResult& /*result*/) {}
  // An update run's result as soon as it is known: before the run request, the retry question
  // or the link's close that end the run (Ended follows once they are done).
  virtual void RunOutcome(const TResult& /*result*/) {}
  // What the host could not do as usual without changing the outcome (the read-back file made
  // in the temporary folder): one sentence, besides its log line.
  virtual void Warning(const std::string& /*sentence*/) {}
  // The device went away after the boot order and came back under another port name, which the
  // link now uses ("ttyACM1"; as the entry was given, with its folder when it had one).
  virtual void PortFollowed(const std::string& /*entry*/) {}
  // The port gives no USB identity (a plain UART, a pseudo-terminal): the device is followed by
  // the port's name only.
  virtual void NameOnly(const std::string& /*entry*/) {}
  // The front end's turn inside the session's waits (the window processes pending messages).
  virtual void Pump() {}
  // How long a wait for a job may go without a turn (Pump, progress, a look at QuitWanted); it
  // ends at once when the job does. A front end without messages of its own takes longer ones.
  virtual int PassMs() const { return kWaitPassMs; }
  // True once the front end wants out (window closing, Ctrl-C): waits end, the job is aborted.
  virtual bool QuitWanted() { return false; }
};

class TSession {
 public:
  explicit TSession(TSessionObserver& observer);
  ~TSession();  // whatever runs is aborted, the link closed
  TSession(const TSession&) = delete;
  TSession& operator=(const TSession&) = delete;

  // A single job that has ended counts as ended here already, whether or not PollJob saw it
  // (its end is told by PollJob, or by the next start). Changes nothing.
  TActivity Activity() const;
  bool Busy() const { return Activity() != TActivity::Idle; }
  bool LinkUp() const { return worker_ != nullptr; }
  bool PortOpen() const;  // the worker's port is open
  TLinkView View() const;
  // What the device said of itself in the last handshake (Connect); nothing asked otherwise.
  const TDeviceVersions& Versions() const { return versions_; }
  // The figures of the runs since the last Connect or StartLink.
  const TRunFigures& Figures() const { return figures_; }

  // Records every frame sent and reply received on this session's ports (nullptr: none).
  void SetTrace(TTrace* trace) { trace_ = trace; }
  // A flag another thread or a signal handler sets when the front end wants out (Ctrl-C): the
  // opens of the ports under way give up too, not only the session's own waits.
  void SetCancelFlag(const std::atomic<bool>* flag) { externalCancel_ = flag; }
  // The port the link was opened on: the entry given, or the name the device came back as.
  const std::string& LinkEntry() const { return linkEntry_; }
  // The USB identity of the link's device as taken at the start of the run (its first open),
  // kept when the device is followed to another name; empty where the system gives none.
  const TUsbIdentity& DeviceIdentity() const { return linkUsb_; }

  // ---- link ----
  // "Update Device" up to the firmware dialog: status request, boot order, boot probe, then the
  // worker on the same port and the wait for its port. A link left up (idle) is closed first.
  // Answers None (link up), LinkNotOpen (worker started, port not open: the link is up all the
  // same), NoBootloader, or a port reason (no link). sameRun: another attempt of the run the last
  // Connect started (--retries): the device is the one that run started with, looked for where
  // it was last seen, never whatever now holds the name given.
  TResult Connect(const std::string& entry, bool sameRun = false);
  // The worker on entry without handshake; None or LinkNotOpen. A link left up is closed first.
  TResult StartLink(const std::string& entry);
  // Closes the worker's port, frees it, with the device's pauses. Refused while busy.
  TResult CloseLink();

  // ---- the automatic update ----
  // One run on the open link: protection check, write of the image into region 0, read-back
  // beside it, comparison, and the end: when the device holds the image the run request, the
  // pause and the close; when the check fails nothing more (the link stays up); otherwise
  // askRetry decides: true keeps the link up for a new run (the caller starts it), false closes
  // it after the pause.
  struct TRun {
    TResult result;
    bool retry = false;  // a failed run whose link stays up for another attempt
  };
  // An image not yet held (the window's: a name) is held where the sequence looks at its file.
  TRun RunUpdate(const TImage& image, const std::function<bool(const TResult&)>& askRetry);

  // After a run that ended with the run request and the link closed (RunUpdate done, or
  // RunRequest then CloseLink): the port of the link opened again at 3,000,000 baud, through the
  // wait for a device that leaves the bus as its firmware starts, and the status request asked
  // until the application answers (CheckRunning, at most kRunCheckMaxMs). None with its line in
  // Versions().after; NotRunning; a port reason; Cancelled; Refused while busy or a link is up.
  TResult CheckRunning();

  // Protection check, then region 0 read back over the image's length and compared; nothing is
  // written, no run request, the link stays up. None, or why the device does not hold it.
  TResult Verify(const TImage& image);

  // Protection word read and judged kProtectJudgeMs after its start (the window's Button12Click).
  // None, Protected, ProtectionNoAnswer, NoLink or Refused.
  TResult CheckProtection();
  // The run request on the idle link (Button13Click); the worker does not wait for an answer.
  TResult RunRequest();

  // ---- single jobs ----
  // Starts one job and returns: None (started), Refused, NoLink, FileUnusable, NoSuchRegion.
  TResult StartJob(const TJobRequest& job);
  // While a single job runs: true. On the first call that finds it ended the session is idle
  // again, the observer hears Ended, and a job that ended before its last block logs one line.
  bool PollJob();
  // Waits for the running single job with the front end's turns and progress; its end.
  TResult FollowJob();
  // The result of the last single job, once PollJob or FollowJob saw it end.
  const TResult& LastJob() const { return lastJob_; }
  TResult StopJob();  // the running single job ends at the worker's next pass
  void CancelJob();   // the progress window's Cancel: the worker goes idle after its block
  void AbortJob();    // the progress window's close: the job ends now, its file closed
  // The fixed header read of target 1 on the idle link (Button4Click).
  TResult QueryHeader();

  // The front end is going away: a running job is aborted (its file closed) and the waits end,
  // at once. The link is closed by a run or handshake on the stack as it leaves, else by the
  // destructor or EndNow, bounded by the link's own close.
  void Shutdown();
  // The program is ending without coming back to the session (its display gone, the system's
  // session ending): the job is aborted, the link closed and its thread joined, a read-back
  // file under way removed, here and now. Bounded by the link's own close.
  void EndNow();

  // What a start would answer now that the session is busy (Refused, saying with what), or None.
  TResult Refusal() const;

 private:
  class TActivityScope;
  bool BusyNow();  // Busy, after telling the end of a single job that has ended
  // afterBoot: the device was just ordered into its bootloader, so a port that is not there may
  // be coming back (looked for as the handshake does, by its USB identity usb too).
  TResult OpenWorker(const std::string& entry, bool afterBoot = false, const TUsbIdentity& usb = {},
                     const std::vector<TPortRef>* before = nullptr);
  TPortReturnWait ReturnWait() const;
  void NoteBeforeLeaving();
  void CloseWorker(bool tell = true);
  TResult CheckProtectionNow();
  bool WaitJob();  // false when the front end wants out
  void WaitPass();
  bool QuitWanted();
  TResult JobResult() const;
  void TellSilentWaits();
  void TellProgress();
  bool CancelWanted() const;
  TResult RunSteps(const TImage& image);
  TResult ReadBackAndCompare(const TImage& image, int32_t size, TResult jobFailure,
                             const char* equalLine);

  TSessionObserver& observer_;
  TTrace* trace_ = nullptr;
  std::string linkEntry_;
  TUsbIdentity linkUsb_;  // of the link's device before the boot order, where the system gives it
  // The run's device as the handshake last saw it (its identity, the ports there before it last
  // left) and the name it was last on; run_ holds once a run's first open took the identity.
  TRunDevice runDevice_;
  std::string runEntry_;
  bool runKnown_ = false;
  const std::atomic<bool>* externalCancel_ = nullptr;
  std::atomic<bool> cancel_{false};  // the session's own waits saw the front end wanting out
  std::atomic<bool> closingWorker_{false};
  plat::TMadeFile* readBackUnderWay_ = nullptr;  // the read-back file while a read-back holds it
  int silentSeen_ = 0;                           // the worker's silent waits already told
  TActivity activity_ = TActivity::Idle;
  std::unique_ptr<Tarm_SER> worker_;
  TComm comm_;                         // the handshake's own port, open only during the handshake
  bool quit_ = false;                  // Shutdown: the waits end, nothing more is started
  bool cancelled_ = false;             // the running single job was cancelled by the front end
  bool stoppedAtProtection_ = false;   // the last run ended at its protection check
  bool linkWithoutHandshake_ = false;  // the link was started by StartLink
  TJobRequest job_;                    // the single job running or last run
  TResult lastJob_;
  TDeviceVersions versions_;
  TRunFigures figures_;
  // A run request sent through RunRequest(): its phase lasts until CloseLink.
  std::optional<std::chrono::steady_clock::time_point> runRequestAt_;
};
