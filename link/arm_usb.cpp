#include "arm_usb.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <iterator>
#include <utility>

#include "files/Files.h"
#include "ports/PortProbe.h"
#include "system/Sleep.h"
#include "waits.h"

using enum TJobCode;
using enum TStartAnswer;

namespace {

constexpr int32_t kQueryHeaderTarget = 1;
constexpr int32_t kQueryHeaderBytes = 57;

template <class Done>
bool PollUntil(Done done, int limitMs, int stepMs) {
  for (int waited = 0; !done(); waited += stepMs) {
    if (waited >= limitMs) return false;
    plat::Sleep(stepMs);
  }
  return true;
}

}  // namespace

Tarm_SER::~Tarm_SER() {
  TerminateAndWait();
  CloseJobFile();
  FJob.store(jobIdle);
  std::lock_guard<std::mutex> lock(FPortLock);
  FComm.reset();
}

// ---- start operations ----

// A job ended from outside may still be inside its last step; what that step writes must not
// land in the next job's fields, so a start gives it a moment and then refuses.
bool Tarm_SER::CanStart() {
  if (FJob.load() != jobIdle) return false;
  if (!PollUntil([this] { return !FInStep.load(); }, kStepLeaveWaitMs, kStepLeavePollMs))
    return false;
  // A job ended by a plain store of jobIdle (the progress window's Cancel) left its file open.
  if (FFile.load() && !ReleaseFile()) return false;
  return FJob.load() == jobIdle;
}

TStartAnswer Tarm_SER::Start(const TJobStart& job) {
  struct TGiven {
    std::FILE* f;
    ~TGiven() {
      if (f) std::fclose(f);
    }
  } refused{job.given};  // a given file that no job takes is closed here
  if (!CanStart()) return startBusy;
  const TRegion* r = nullptr;
  if (job.region) {
    r = FindRegion(job.target, *job.region);
    if (!r) return startNoRange;
  }
  const bool reads = job.file == TJobFile::Reads;
  // A job that reads its file runs over the file's bytes, any other region job over its length.
  std::FILE* f = nullptr;
  long bytes = -1;
  if (reads && job.image) {
    bytes = static_cast<long>(std::min<size_t>(job.image->size(), LONG_MAX));
  } else if (reads) {
    // Read by this descriptor alone; a link another user put under the name is not followed.
    const plat::TOpened o = plat::OpenSource(FFileName);
    f = o.file;
    FStartFileReason = o.reason;
    if (f && std::fseek(f, 0, SEEK_END) == 0) bytes = std::ftell(f);
    if (f && bytes >= 0 && std::fseek(f, 0, SEEK_SET) != 0) bytes = -1;
  }
  if (r && reads && (f || job.image) && bytes >= 0 &&
      (bytes == 0 || static_cast<unsigned long>(bytes) > r->Bytes())) {
    if (f) std::fclose(f);
    return startNoRange;
  }
  if (r && !reads && (job.length < 0 || static_cast<uint32_t>(job.length) > r->Bytes()))
    return startNoRange;
  FError.store(false);
  FTarget.store(job.target);
  if (r) {
    FStartAddr.store(r->first);
    if (!reads)
      FEndAddr.store(job.length == 0 ? r->last : r->first + static_cast<uint32_t>(job.length) - 1);
    FCurAddr.store(r->first);
  } else {
    if (job.address) FStartAddr.store(*job.address);
    FCurAddr.store(job.address.value_or(0));
  }
  if (job.file == TJobFile::Creates) {
    f = std::exchange(refused.f, nullptr);
    if (!f) {
      // Made new beside the name and renamed into its place at once, so the name holds the
      // blocks read so far however the job ends: a link under the name is replaced, never
      // followed (nor is the file it leads to emptied). Never blocks in the open: a FIFO or a
      // device node would hang the job and the abort alike.
      const plat::TOpened o = plat::ReplaceWithNewFile(FFileName);
      if (!o.file) {
        FStartFileReason = o.reason;
        return startNoFile;
      }
      f = o.file;
    }
  }
  if (reads) {
    if (!job.image && (!f || bytes < 0)) {
      if (f) {
        FStartFileReason =
            "cannot take the size of " + FFileName + ": check that it is a plain file";
        std::fclose(f);
      }
      return startNoFile;
    }
    FEndAddr.store((r ? r->first : job.address.value_or(0)) + static_cast<uint32_t>(bytes) - 1);
    if (job.size) *job.size = static_cast<int32_t>(bytes);
    FImage = job.image;
    FResend.store(false);
  }
  if (job.file != TJobFile::None) FFile.store(f);
  ResetCounts();
  // Under way from its start: a word judged before the step began is not a word read.
  if (job.job == jobProtect) FProtectWord.store(-1);
  SetJob(job.job);
  return startOK;
}

// A new job starts with no tries, blocks or end of its own.
void Tarm_SER::ResetCounts() {
  FFailedTries.store(0);
  FSilentTries.store(0);
  FNoisyTries.store(0);
  FRetried.store(0);
  FBlocks.store(0);
  NoteEnd({});
}

namespace {
// The protection-word read and the run request both address the protection block of target 0.
TJobStart AtProtectBlock(TJobCode job) {
  TJobStart s;
  s.job = job;
  s.target = kProtectTarget;
  s.address = kProtectAddr;
  return s;
}
TJobStart Given(TJobStart s, std::FILE* file) {
  s.given = file;
  return s;
}
TJobStart Sized(TJobStart s, int32_t& size, const TImageBytes& image = nullptr) {
  s.size = &size;
  s.image = image;
  return s;
}
}  // namespace

TStartAnswer Tarm_SER::BeginRead0(uint8_t region, int32_t length) {
  return Start(JobStartOf(TJobKind::Read, 0, region, length));
}
TStartAnswer Tarm_SER::BeginRead0(uint8_t region, int32_t length, std::FILE* file) {
  if (!file) return startNoFile;
  return Start(Given(JobStartOf(TJobKind::Read, 0, region, length), file));
}
TStartAnswer Tarm_SER::BeginRead1(uint8_t region, int32_t length) {
  return Start(JobStartOf(TJobKind::Read, 1, region, length));
}
TStartAnswer Tarm_SER::BeginWrite0(uint8_t region, int32_t& size) {
  return Start(Sized(JobStartOf(TJobKind::Write, 0, region, 0), size));
}
TStartAnswer Tarm_SER::BeginWrite1(uint8_t region, int32_t& size) {
  return Start(Sized(JobStartOf(TJobKind::Write, 1, region, 0), size));
}
TStartAnswer Tarm_SER::BeginWrite0(uint8_t region, const TImageBytes& image, int32_t& size) {
  if (!image) return startNoFile;
  return Start(Sized(JobStartOf(TJobKind::Write, 0, region, 0), size, image));
}
TStartAnswer Tarm_SER::BeginErase1() {
  return Start(JobStartOf(TJobKind::Erase, kEraseTarget, 0, 0));
}
TStartAnswer Tarm_SER::BeginReadProtection() { return Start(AtProtectBlock(jobProtect)); }
TStartAnswer Tarm_SER::BeginRun() { return Start(AtProtectBlock(jobRun)); }

// ---- job control ----

void Tarm_SER::SetJob(TJobCode job) {
  FJob.store(job);
  { std::lock_guard<std::mutex> lock(FWakeLock); }
  FWake.notify_all();
  WakePort();
}

void Tarm_SER::TerminatedSet() {
  { std::lock_guard<std::mutex> lock(FWakeLock); }
  FWake.notify_all();
  WakePort();
}

void Tarm_SER::StopJob() { SetJob(jobStop); }

bool Tarm_SER::WaitIdle(int ms) {
  std::unique_lock<std::mutex> lock(FWakeLock);
  return FWake.wait_for(lock, std::chrono::milliseconds(std::max(ms, 0)),
                        [this] { return FJob.load() == jobIdle; });
}

bool Tarm_SER::AbortJob() {
  const TJobCode was = FJob.exchange(jobIdle);
  if (was != jobIdle) {
    TJobEnd end;
    end.cause = TJobEndCause::Aborted;
    end.job = was;
    end.address = FCurAddr.load();
    NoteEnd(end);
  }
  SetJob(jobIdle);
  return ReleaseFile();
}

void Tarm_SER::NoteEnd(const TJobEnd& end) {
  std::lock_guard<std::mutex> lock(FEndLock);
  FLastEnd = end;
}

TJobEnd Tarm_SER::LastJobEnd() const {
  std::lock_guard<std::mutex> lock(FEndLock);
  return FLastEnd;
}

TOpenError Tarm_SER::OpenError() const {
  std::lock_guard<std::mutex> lock(FEndLock);
  return FOpenError;
}

TSilentWait Tarm_SER::LastSilentWait() const {
  std::lock_guard<std::mutex> lock(FEndLock);
  return FSilent;
}

std::string Tarm_SER::StartFileReason() const { return FStartFileReason; }

TOpenError Tarm_SER::QueryError() const {
  std::lock_guard<std::mutex> lock(FEndLock);
  return FQueryError;
}

// Only where no other thread can be using the file: on the worker thread, or once it is gone.
// Emptied only once closed: a poller that finds FFile empty (an abort waiting for the worker)
// finds the file closed, which Windows needs to delete it or open it alone.
void Tarm_SER::CloseJobFile() {
  if (std::FILE* f = FFile.load()) {
    std::fclose(f);
    FFile.store(nullptr);
  }
  FImage.reset();
}

// While the worker runs it alone closes the job's file, after its step: a step may sit in a
// write to the file, and a close from here would pull the file from under it. The caller waits
// for that, bounded, so that idle still means the file is closed.
bool Tarm_SER::ReleaseFile() {
  if (!Started() || FExited.load()) {
    CloseJobFile();
    return true;
  }
  if (!FFile.load()) return true;
  FReleaseWanted.store(true);
  TerminatedSet();  // wakes the idle worker
  return PollUntil([this] { return FFile.load() == nullptr; }, kFileCloseWaitMs, kStepLeavePollMs);
}

// The normal end of a job with a file: for a read job the file must hold every block it was
// given, and a flush or close that fails says it does not.
bool Tarm_SER::FinishJobFile() {
  FImage.reset();
  std::FILE* f = FFile.exchange(nullptr);
  if (!f) return true;
  const bool writing = FStepJob == jobRead;
  errno = 0;
  bool good = !writing || (std::fflush(f) == 0 && !std::ferror(f));
  int err = errno;
  if (std::fclose(f) != 0 && writing) {
    if (good) err = errno;
    good = false;
  }
  if (!good) FileFailed(true, err);
  return good;
}

// The job's file failed at the current block: the job ends with the system's reason.
void Tarm_SER::FileFailed(bool writing, int osError) {
  TJobEnd end = EndHere(TJobEndCause::FileFailed);
  end.osError = osError;
  end.fileWrite = writing;
  end.text = osError ? plat::FileErrorText(osError)
                     : (writing ? "it took fewer bytes than it was given"
                                : "it ended before the size it had at the start");
  NoteFailure(end);
}

// An end at the current block of the running step's job, to be completed by the caller.
TJobEnd Tarm_SER::EndHere(TJobEndCause cause) const {
  TJobEnd end;
  end.cause = cause;
  end.job = FStepJob;
  end.address = FCurAddr.load();
  return end;
}

// A step that failed flags its job and keeps why, unless the job was ended from outside (which
// kept its own end).
void Tarm_SER::NoteFailure(const TJobEnd& end) {
  FError.store(true);
  if (StepStillWanted()) NoteEnd(end);
}

// ---- port ----

void Tarm_SER::OpenPort() {
  {
    std::lock_guard<std::mutex> lock(FPortLock);
    FComm = std::make_unique<TComm>();
  }
  FComm->BaudRate = br115200;
  FComm->Databits = da8;
  FComm->DeviceName = DevicePath(FPortName);
  FComm->FlowControl = fcNone;
  FComm->Parity = paNone;
  FComm->Stopbits = sb10;
  if (FCancel) FComm->SetCancel(FCancel);
  try {
    FComm->Open();
    FOpenedNode = FComm->OpenedNode();
    FPortOpen.store(1);
    FComm->SetDTR();
  } catch (const ECommError& e) {
    FPortOpen.store(0);
    std::lock_guard<std::mutex> lock(FEndLock);
    FOpenError = {true, e.kind(), e.OsError(), e.what()};
  }
  FOpenTried.store(true);
}

// The worker creates the port as it starts; whoever takes it from another thread waits for that.
bool Tarm_SER::PortSettled() {
  return !Started() ||
         PollUntil([this] { return FOpenTried.load(); }, kClosePortWaitMs, kStepLeavePollMs);
}

void Tarm_SER::ClosePort() {
  if (!PortSettled()) return;
  if (FJob.load() != jobIdle || FInStep.load()) {
    FClosing.store(true);
    AbortJob();
    const bool left = PollUntil([this] { return !FInStep.load(); }, kClosePortWaitMs, kPollMs);
    FClosing.store(false);
    if (!left) return;  // still on the port: freed after the thread has ended
  }
  if (!FComm) return;
  try {
    FComm->Close();
  } catch (const ECommError&) {
  }
  std::lock_guard<std::mutex> lock(FPortLock);
  FComm.reset();
}

// A wait of the running step sleeps until input or its deadline; whatever ends the step from
// outside (a job change, the port wanted back, the thread's end) wakes it.
void Tarm_SER::WakePort() {
  std::lock_guard<std::mutex> lock(FPortLock);
  if (FComm) FComm->Wake();
}

void Tarm_SER::QueryHeader1() {
  if (!PortSettled()) return;
  if (FJob.load() != jobIdle || FInStep.load()) return;  // the port belongs to the running job
  FStepJob = jobIdle;
  {
    std::lock_guard<std::mutex> lock(FEndLock);
    FQueryError = {};
  }
  try {
    if (FLateReply) DrainLateReply(Port());
    SendRequest(kQueryHeaderTarget, 0, cmdRead, kQueryHeaderBytes);
    ReceiveBlock();
  } catch (const ECommError& e) {
    std::memset(FBlock, 0, sizeof FBlock);
    FBlockLen = 0;
    std::lock_guard<std::mutex> lock(FEndLock);
    FQueryError = {true, e.kind(), e.OsError(), e.what()};
  }
}

TComm& Tarm_SER::Port() {
  if (!FComm)
    throw ECommError(ECommError::Kind::NotOpen, 0,
                     "The link to the device is closed: reconnect the device and try again.");
  return *FComm;
}

// ---- frames ----

void Tarm_SER::SendRequest(uint8_t target, uint32_t addr, uint8_t cmd, int32_t length) {
  TComm& port = Port();
  if (FLateReply) DrainLateReply(port);
  FSentAt = std::chrono::steady_clock::now();
  port.PurgeOut();
  port.PurgeIn();
  const size_t n = BuildRequest(FTxBuf, target, addr, cmd, length);
  FNotSent = n == 0;
  if (n > 0) TracedWrite(port, FTrace, FTxBuf, static_cast<int>(n));
}

void Tarm_SER::SendData(uint8_t target, uint32_t addr, uint8_t cmd, int32_t length) {
  TComm& port = Port();
  size_t n = 0;
  if (length >= 0 && static_cast<size_t>(length) <= kBlockBytes)
    n = BuildDataFrame(FTxBuf, target, addr, cmd,
                       std::span<const uint8_t>(FBlock, static_cast<size_t>(length)));
  if (FLateReply) DrainLateReply(port);
  FSentAt = std::chrono::steady_clock::now();
  port.PurgeOut();
  port.PurgeIn();
  FNotSent = n == 0;
  if (n > 0) TracedWrite(port, FTrace, FTxBuf, static_cast<int>(n));
}

// A job ended from outside, a port being closed or the end of the thread cuts a wait short,
// so the port is not held for up to 11 s by a job that is already over.
bool Tarm_SER::WaitAbandoned() const {
  return Terminated() || FClosing.load() || FJob.load() != FStepJob;
}

// The device still answers the frame whose wait was cut short. Its reply would land after the
// next frame's discard and be taken for that frame's reply, so the next frame waits for it.
void Tarm_SER::NoteAbandoned(bool ack) {
  if (Terminated() || FClosing.load()) return;  // the port is going away
  NoteLate(ack);
  FLateCutShort = true;
}

// A wait that ran out without its whole reply: the reply may come yet.
void Tarm_SER::NoteLate(bool ack) {
  FLateReply = true;
  FLateIsAck = ack;
  FLateCutShort = false;
  FLateSince = FSentAt;
}

namespace {
using Clock = std::chrono::steady_clock;

int MsSince(Clock::time_point t) {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

bool AckOf(TComm& port, TTrace* trace, int waiting) {
  uint8_t reply[kAckBufBytes];
  const int got =
      TracedRead(port, trace, reply, std::min<int>(waiting, static_cast<int>(kAckBufBytes)));
  return IsPositiveAck(std::span<const uint8_t>(reply, static_cast<size_t>(std::max(got, 0))));
}

// Reads and throws away what was waiting when it looked, a buffer at a time (no more: a peer
// that floods refills the queue as fast as it is read); false when nothing was.
bool Discard(TComm& port, TTrace* trace) {
  uint8_t junk[kReplyBufBytes];
  int left = port.InQueCount();
  const bool any = left > 0;
  while (left > 0) {
    const int got =
        TracedRead(port, trace, junk, std::min<int>(left, static_cast<int>(sizeof junk)));
    if (got <= 0) break;
    left -= got;
  }
  return any;
}
}  // namespace

// Before the next frame: the reply of the exchange whose wait ended without it is let arrive and
// thrown away, so it cannot be taken for the next frame's reply. A wait cut short from outside
// first gets what was left of its own time (counted from its frame); then, unless its whole reply
// came in that time, the line must stay quiet for the quiet time of its kind. Bounded in time
// whatever comes: a line that never goes quiet is left after kDrainFloodMs more.
void Tarm_SER::DrainLateReply(TComm& port) {
  FLateReply = false;
  FDrainNoisy = false;
  const auto gone = [this] { return Terminated() || FClosing.load(); };
  if (FLateCutShort) {
    const int limitMs = FLateIsAck ? kAckSilenceMs : kReplyGatherMs;
    const int whole = FLateIsAck ? 1 : kDataReplyChars;
    for (;;) {
      if (gone()) return;
      const int n = port.InQueCount();
      if (n < 0) return;
      if (n >= whole && !port.WaitForInput(kAckSettleMs, n)) {  // arrived and settled
        Discard(port, FTrace);
        port.PurgeIn();
        return;
      }
      const int left = limitMs - MsSince(FLateSince);
      if (left <= 0) break;
      if (n < whole) port.WaitForInput(std::min(kAbandonCheckMs, left), std::max(n, whole - 1));
    }
  }
  const int quietMs = FLateIsAck ? kAckQuietMs : kDataQuietMs;
  const auto start = Clock::now();
  auto lastByte = start;
  for (;;) {
    if (gone()) return;
    if (port.InQueCount() < 0) return;
    if (Discard(port, FTrace)) lastByte = Clock::now();
    const int quiet = MsSince(lastByte);
    if (quiet >= quietMs) break;
    if (MsSince(start) >= quietMs + kDrainFloodMs) {
      FDrainNoisy = true;
      break;
    }
    port.WaitForInput(std::min(kAbandonCheckMs, quietMs - quiet), 0);
  }
  port.PurgeIn();
}

// The acknowledgement is read once its length stayed the same for kAckSettleMs; the wait gives up
// after kAckSilenceMs with nothing waiting (time while the reply grows does not count). A reply
// that keeps growing (past the reply buffer, or for kAckGrowMaxMs) is no acknowledgement.
bool Tarm_SER::WaitAck() {
  FWaitSilent = false;
  if (FNotSent) return false;
  TComm& port = Port();
  int silentMs = 0;
  bool heard = false;
  Clock::time_point firstByte{};
  for (;;) {
    const int n = port.InQueCount();
    if (n < 0) return false;
    if (n == 0) {
      if (silentMs >= kAckSilenceMs) {
        FWaitSilent = !heard;
        NoteLate(true);
        return false;
      }
      if (WaitAbandoned()) {
        NoteAbandoned(true);
        return false;
      }
      const auto t = Clock::now();
      // A port that reports readable with nothing to read must not turn this into a spin.
      if (port.WaitForInput(std::min(kAbandonCheckMs, kAckSilenceMs - silentMs)) &&
          port.InQueCount() == 0)
        plat::Sleep(1);
      silentMs += MsSince(t);
      continue;
    }
    if (!heard) {
      heard = true;
      firstByte = Clock::now();
    }
    if (n > static_cast<int>(kAckBufBytes) || MsSince(firstByte) >= kAckGrowMaxMs) {
      NoteLate(true);  // still coming: the next frame waits for the line to go quiet
      return false;
    }
    // Something waits: read it once no more has come for kAckSettleMs.
    if (!port.WaitForInput(kAckSettleMs, n)) return AckOf(port, FTrace, n);
    if (WaitAbandoned()) {
      NoteAbandoned(true);
      return false;
    }
  }
}

// A data reply is read once 258 characters are waiting; it has kReplyGatherMs to get there.
bool Tarm_SER::ReceiveBlock() {
  std::memset(FBlock, 0, sizeof FBlock);
  FBlockLen = 0;
  FWaitSilent = false;
  if (FNotSent) return false;
  TComm& port = Port();
  uint8_t reply[kReplyBufBytes];
  bool good = false;
  int seen = 0;  // the most that was waiting; when it last grew
  const auto start = Clock::now();
  auto grew = start;
  for (;;) {
    const int n = port.InQueCount();
    if (n < 0) break;
    if (n > seen) {
      seen = n;
      grew = Clock::now();
    }
    if (n >= kDataReplyChars) {
      good = DecodeReply(port, n, reply);
      break;
    }
    const int left = kReplyGatherMs - MsSince(start);
    if (left <= 0) {
      const bool heard = seen > 0;
      FWaitSilent = !heard;
      // A short reply that ended well before the wait did (QueryHeader1's 116 characters) is
      // whole: only one still to come, or still coming, is let pass before the next frame.
      if (!heard || MsSince(grew) < kReplyEndedMs) NoteLate(false);
      break;
    }
    if (WaitAbandoned()) {
      NoteAbandoned(false);
      break;
    }
    port.WaitForInput(std::min(kAbandonCheckMs, left), kDataReplyChars - 1);
  }
  // Whatever is left belongs to no request: the next frame must not take it for its reply.
  if (port.InQueCount() > 0) TracedRead(port, FTrace, reply, static_cast<int>(kReplyBufBytes));
  return good;
}

bool Tarm_SER::DecodeReply(TComm& port, int waiting, uint8_t* reply) {
  const int got =
      TracedRead(port, FTrace, reply, std::min<int>(waiting, static_cast<int>(kReplyBufBytes)));
  const TDecoded d = DecodeDataReply(
      std::span<const uint8_t>(reply, static_cast<size_t>(std::max(got, 0))), FBlock);
  FBlockLen = d.len;
  return d.good;
}

// ---- worker ----

void Tarm_SER::WaitForJob() {
  std::unique_lock<std::mutex> lock(FWakeLock);
  FWake.wait_for(lock, std::chrono::milliseconds(kIdleWaitMs), [this] {
    return FJob.load() != jobIdle || Terminated() || FReleaseWanted.load();
  });
}

void Tarm_SER::Execute() {
  OpenPort();
  FBlocks.store(0);
  while (!Terminated()) {
    // An abort left the job's file for this thread to close (it may have been in a step).
    if (FReleaseWanted.exchange(false) && FJob.load() == jobIdle) CloseJobFile();
    if (FJob.load() == jobIdle) {
      WaitForJob();
      continue;
    }
    FInStep.store(true);
    // Read again: from here on a start waits for this step, so the job cannot change under it.
    const TJobCode job = FJob.load();
    if (job != jobIdle) {
      FStepJob = job;
      try {
        Step(job);
      } catch (const ECommError& e) {
        // The port failed (device unplugged): callers wait for jobIdle, so the job ends here.
        TJobEnd end = EndHere(TJobEndCause::PortFailed);
        end.port = e;
        NoteFailure(end);
        EndJob(TJobEndCause::PortFailed);
      } catch (const std::exception& e) {
        TJobEnd end = EndHere(TJobEndCause::Internal);
        end.text = e.what();
        NoteFailure(end);
        EndJob(TJobEndCause::Internal);
      } catch (...) {
        TJobEnd end = EndHere(TJobEndCause::Internal);
        end.text = "an unknown error";
        NoteFailure(end);
        EndJob(TJobEndCause::Internal);
      }
    }
    FInStep.store(false);
    plat::Sleep(0);
  }
  if (FJob.load() != jobIdle) EndJob(TJobEndCause::Aborted);
  CloseJobFile();
  FExited.store(true);
}

// Records why the job ended (unless it was ended from outside, which recorded its own end),
// closes its file, then goes idle.
void Tarm_SER::EndJob(TJobEndCause cause) {
  if (StepStillWanted()) {
    if (LastJobEnd().cause == TJobEndCause::None) {
      TJobEnd end;
      end.cause = cause;
      end.job = FStepJob;
      end.address = FCurAddr.load();
      NoteEnd(end);
    }
  } else if (FJob.load() == jobIdle && LastJobEnd().cause == TJobEndCause::None) {
    TJobEnd end;  // set idle from outside with a plain store (the progress window's Cancel)
    end.cause = TJobEndCause::Aborted;
    end.job = FStepJob;
    end.address = FCurAddr.load();
    NoteEnd(end);
  }
  // Before jobIdle: a poller that sees idle finds the file closed.
  if (cause == TJobEndCause::Done)
    FinishJobFile();
  else
    CloseJobFile();
  SetJob(jobIdle);
}

void Tarm_SER::NoteSilent(int waitMs, int tryNo) {
  std::lock_guard<std::mutex> lock(FEndLock);
  ++FSilent.seq;
  FSilent.job = FStepJob;
  FSilent.address = FCurAddr.load();
  FSilent.waitMs = waitMs;
  FSilent.tryNo = tryNo;
}

// Counts a failed block; answers true when that was the last try and the job has ended. A wait
// that heard nothing counts apart: a silent device is given up on after fewer waits.
bool Tarm_SER::BlockFailed() {
  FError.store(true);
  FRetried.fetch_add(1);
  int tries = 0;
  bool over = false;
  const bool noisy = FDrainNoisy && !FWaitSilent;
  FDrainNoisy = false;
  if (noisy) {
    tries = FNoisyTries.fetch_add(1) + 1;
    over = tries >= kMaxNoisyTries;
  } else if (FWaitSilent) {
    tries = FSilentTries.fetch_add(1) + 1;
    NoteSilent(FLateIsAck ? kAckSilenceMs : kReplyGatherMs, tries);
    over = tries >= kMaxSilentWaits;
  } else {
    tries = FFailedTries.fetch_add(1) + 1;
    over = tries >= kMaxBlockTries;
  }
  if (!over) return false;
  TJobEnd end = EndHere(TJobEndCause::GivenUp);
  end.tries = tries;
  end.silent = FWaitSilent;
  end.noisy = noisy;
  NoteFailure(end);
  EndJob(TJobEndCause::GivenUp);
  return true;
}

// Every job code has its step: a code without one fails the build (-Werror=switch).
void Tarm_SER::Step(TJobCode job) {
  switch (job) {
    case jobIdle:
      break;
    case jobRead:
      ReadStep();
      break;
    case jobWrite:
      WriteStep();
      break;
    case jobErase:
      SendRequest(static_cast<uint8_t>(FTarget.load()), FCurAddr.load(),
                  JobKindRow(TJobKind::Erase).cmd, 0);
      if (!WaitAck()) FError.store(true);
      plat::Sleep(kEraseSettleMs);
      EndJob(TJobEndCause::Done);
      break;
    case jobProtect: {
      FProtectWord.store(-1);
      SendRequest(static_cast<uint8_t>(FTarget.load()), FCurAddr.load(), cmdRead, kBlockBytes);
      if (!ReceiveBlock()) FError.store(true);
      // Most significant byte first; a failed read leaves what was decoded (0 when nothing came).
      const uint32_t word = (uint32_t{FBlock[0]} << 24) | (uint32_t{FBlock[1]} << 16) |
                            (uint32_t{FBlock[2]} << 8) | uint32_t{FBlock[3]};
      FProtectWord.store(static_cast<int32_t>(word));
      EndJob(TJobEndCause::Done);
      break;
    }
    case jobRun:
      SendRequest(static_cast<uint8_t>(FTarget.load()), FCurAddr.load(), cmdRun, 0);
      EndJob(TJobEndCause::Done);
      break;
    case jobStop:
      EndJob(TJobEndCause::Stopped);
      break;
  }
}

void Tarm_SER::ReadStep() {
  SendRequest(static_cast<uint8_t>(FTarget.load()), FCurAddr.load(), JobKindRow(TJobKind::Read).cmd,
              kBlockBytes);
  // A block with fewer bytes would shift everything after it in the file: it goes again.
  if (!ReceiveBlock() || FBlockLen != kBlockBytes) {
    if (!StepStillWanted()) return;  // ended from outside: the next pass sees it
    if (!BlockFailed()) plat::Sleep(kReadRetryPauseMs);
    return;
  }
  // Only this thread closes the file while it runs, so no lock is held across the write.
  if (std::FILE* f = FFile.load()) {
    errno = 0;
    if (std::fwrite(FBlock, 1, FBlockLen, f) != FBlockLen) {
      FileFailed(true, errno);
      EndJob(TJobEndCause::FileFailed);
      return;
    }
  }
  FFailedTries.store(0);
  FSilentTries.store(0);
  FNoisyTries.store(0);
  FBlocks.fetch_add(1);
  const uint32_t next = FCurAddr.load() + kBlockBytes;
  FCurAddr.store(next);
  if (next > FEndAddr.load()) EndJob(TJobEndCause::Done);
}

// The next block of the image into FBlock, from memory or from the file; false when the job
// ended (its file failed, or it was ended from outside and its file closed).
bool Tarm_SER::NextWriteBlock() {
  std::memset(FBlock, 0, sizeof FBlock);  // the end of the image leaves the rest zero
  const uint32_t offset = FCurAddr.load() - FStartAddr.load();
  const uint32_t left = FEndAddr.load() - FCurAddr.load() + 1;
  if (const TImageBytes image = FImage) {
    if (offset >= image->size()) return false;
    const size_t n = std::min<size_t>({sizeof FBlock, left, image->size() - offset});
    std::memcpy(FBlock, image->data() + offset, n);
    return true;
  }
  std::FILE* f = FFile.load();
  // No file: the job was ended from outside and its file closed. Sending now would write a
  // block of zeros into the device.
  if (!f) return false;
  errno = 0;
  const size_t got = std::fread(FBlock, 1, sizeof FBlock, f);
  // A short read at the end of the file is the last block, padded; a failed read, or a file
  // that ended before the size it had at the start, sends nothing it did not read.
  if (std::ferror(f) || got < std::min<size_t>(sizeof FBlock, left)) {
    FileFailed(false, std::ferror(f) ? errno : 0);
    EndJob(TJobEndCause::FileFailed);
    return false;
  }
  return true;
}

void Tarm_SER::WriteStep() {
  if (!FResend.load() && !NextWriteBlock()) return;
  if (!StepStillWanted()) return;
  FResend.store(false);
  SendData(static_cast<uint8_t>(FTarget.load()), FCurAddr.load(), JobKindRow(TJobKind::Write).cmd,
           kBlockBytes);
  if (WaitAck()) {
    FFailedTries.store(0);
    FSilentTries.store(0);
    FNoisyTries.store(0);
    FBlocks.fetch_add(1);
    FCurAddr.store(FCurAddr.load() + kBlockBytes);
  } else {
    if (!StepStillWanted()) return;
    FResend.store(true);
    if (BlockFailed()) return;
  }
  if (FCurAddr.load() > FEndAddr.load()) EndJob(TJobEndCause::Done);
}
