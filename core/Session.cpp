#include "Session.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "Handshake.h"
#include "ImageCheck.h"
#include "LogLines.h"
#include "UpdateSequence.h"
#include "arm_usb.h"
#include "files/Files.h"
#include "files/MadeFile.h"
#include "files/TempFolder.h"
#include "system/Sleep.h"

using enum TJobCode;
using enum TStartAnswer;

namespace {
constexpr int kReadBackNameTries = 50;  // fresh clock readings for a free read-back name

const char kUpdateRuns[] = "an update is running";
const char kHandshakeRuns[] = "the link to the device is being set up";
const char kJobRuns[] = "a single job is running";
const char kLinkCloses[] = "the link is being closed";

// A read-back file of this session's own in folder, made empty. Beside the image under the
// time-stamped name, a fresh reading of the clock while the name is taken; in the temporary
// folder, which every local user may write, under a name nobody can tell beforehand (a planted
// name neither blocks the run nor leads it elsewhere). nullptr with the system's reason when the
// folder takes none.
std::unique_ptr<plat::TMadeFile> NewReadBackFile(const std::string& folder, bool temporary,
                                                 std::string& why) {
  int err = 0;
  if (temporary) {
    const std::string stamped = ReadBackFileIn("", NowLocal());
    const std::string stem = stamped.substr(0, stamped.rfind('.'));
    auto made = plat::TMadeFile::CreateIn(folder, stem + "-", ".b79", err);
    if (!made) why = plat::FileErrorText(err);
    return made;
  }
  for (int attempt = 1; attempt <= kReadBackNameTries; ++attempt) {
    const std::string name = ReadBackFileIn(folder, NowLocal());
    if (auto made = plat::TMadeFile::CreateAt(name, err)) return made;
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(plat::PathOf(name), ec))) {
      why = plat::FileErrorText(err);
      return nullptr;
    }
    plat::Sleep(1);
  }
  why = "every name tried was taken";
  return nullptr;
}

bool FileExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(plat::PathOf(path), ec);
}

// A start the worker answered with something but startOK, worded for the job.
TResult StartRefused(TStartAnswer answer, TJobKind kind, const std::string& file,
                     const std::string& fileReason = {}) {
  if (answer == startNoFile && !fileReason.empty())
    return TResult::Fail(TReason::FileUnusable, fileReason);
  if (answer == startNoFile)
    return TResult::Fail(TReason::FileUnusable,
                         JobKindRow(kind).file == TJobFile::Creates
                             ? "cannot create " + file + ": check that you may write there"
                             : "cannot open " + file + ": check that you may read it");
  if (answer == startNoRange)
    return TResult::Fail(TReason::NoSuchRegion,
                         "the file is empty or does not fit the region: " + file);
  return TResult::Fail(TReason::Refused, "the link is still finishing its last exchange");
}

using Clock = std::chrono::steady_clock;

// Adds the seconds since start to a phase's figure.
void AddSeconds(std::optional<double>& figure, Clock::time_point start) {
  figure = figure.value_or(0) + std::chrono::duration<double>(Clock::now() - start).count();
}

// Blocks of a job over start..end, both inclusive.
int32_t BlocksOver(uint32_t start, uint32_t end) {
  return static_cast<int32_t>((end - start) / kBlockBytes + 1);
}

// The bytes of a job over size bytes that the device served: all once the job ran to its end.
int64_t BytesDone(const Tarm_SER& worker, int32_t size) {
  const TJobEnd e = worker.LastJobEnd();
  if (e.cause == TJobEndCause::Done || e.cause == TJobEndCause::None) return size;
  return std::min<int64_t>(static_cast<int64_t>(worker.Blocks()) * kBlockBytes, size);
}

// The single job a worker job belongs to, if any.
const TJobKindRow* KindOf(TJobCode job) {
  for (const TJobKindRow& row : kJobKinds)
    if (row.code == job) return &row;
  return nullptr;
}
}  // namespace

class TSession::TActivityScope {
 public:
  TActivityScope(TSession& s, TActivity a) : s_(s) { s_.activity_ = a; }
  ~TActivityScope() { s_.activity_ = TActivity::Idle; }
  TActivityScope(const TActivityScope&) = delete;
  TActivityScope& operator=(const TActivityScope&) = delete;

 private:
  TSession& s_;
};

TSession::TSession(TSessionObserver& observer) : observer_(observer) {
  // Device name and baud rate are set before each open of the handshake.
  comm_.Databits = da8;
  comm_.Parity = paNone;
  comm_.Stopbits = sb10;
  comm_.FlowControl = fcNone;
  comm_.SetCancel([this] { return CancelWanted(); });
}

TSession::~TSession() {
  quit_ = true;
  cancel_.store(true);  // a port still opening gives up at once
  if (worker_) {
    worker_->AbortJob();
    CloseWorker(false);  // the observer may be going away with its owner
  }
}

TActivity TSession::Activity() const {
  if (activity_ == TActivity::Job && (!worker_ || worker_->Job() == jobIdle))
    return TActivity::Idle;
  return activity_;
}

bool TSession::BusyNow() {
  if (activity_ == TActivity::Job && Activity() == TActivity::Idle) PollJob();
  return activity_ != TActivity::Idle;
}

bool TSession::PortOpen() const { return worker_ && worker_->PortOpen(); }

TLinkView TSession::View() const {
  TLinkView v;
  if (!worker_) return v;
  const Tarm_SER& w = *worker_;
  v.linkUp = true;
  v.portOpen = w.PortOpen();
  v.job = w.Job();
  v.blocks = w.Blocks();
  v.error = w.Error();
  v.retried = w.Retried();
  v.protectWord = w.ProtectWord();
  v.fileOpen = w.FileOpen();
  v.file = w.FileName();
  // The erase has no range of its own: the addresses are another job's.
  const TJobCode shown = v.job != jobIdle ? v.job : w.LastJobEnd().job;
  if (shown != jobErase) v.percent = JobPercent(w);
  if (w.EndAddr() >= w.StartAddr()) v.ofBlocks = BlocksOver(w.StartAddr(), w.EndAddr());
  return v;
}

TResult TSession::Refusal() const {
  switch (activity_) {
    case TActivity::Update:
      return TResult::Fail(TReason::Refused, kUpdateRuns);
    case TActivity::Handshake:
      return TResult::Fail(TReason::Refused, kHandshakeRuns);
    case TActivity::Job:
      return TResult::Fail(TReason::Refused, kJobRuns);
    case TActivity::Closing:
      return TResult::Fail(TReason::Refused, kLinkCloses);
    case TActivity::Idle:
      break;
  }
  return {};
}

// ---- link ----

bool TSession::CancelWanted() const {
  return cancel_.load() || (externalCancel_ && externalCancel_->load());
}

TPortReturnWait TSession::ReturnWait() const {
  return {[this] { return CancelWanted(); }};
}

namespace {
// The port's own name as reasons give it ("ttyACM0").
std::string ShownName(const std::string& entry) {
  const size_t cut = entry.find_last_of("/\\");
  return cut == std::string::npos ? entry : entry.substr(cut + 1);
}

TResult OtherDevice(const std::string& entry, const TUsbIdentity& other, const TUsbIdentity& own,
                    bool afterRun) {
  TResult r = TResult::Fail(TReason::AnotherDevice, ShownName(entry));
  r.otherDevice = DeviceWords(other);
  r.ownDevice = DeviceWords(own);
  r.afterRun = afterRun;
  return r;
}

TResult Twins(const std::string& entry, const std::string& candidates, const TUsbIdentity& own,
              bool afterRun) {
  TResult r = TResult::Fail(TReason::TwinDevices, ShownName(entry));
  r.otherDevice = candidates;
  r.ownDevice = DeviceWords(own);
  r.afterRun = afterRun;
  return r;
}
}  // namespace

TResult TSession::OpenWorker(const std::string& entry, bool afterBoot, const TUsbIdentity& usb,
                             const std::vector<TPortRef>* before) {
  observer_.Phase(TPhase::Link);
  // The bootloader may drop off the bus once more before the worker's open, or flap: waited for
  // as the handshake waits, up to one bound, then a new worker opens it where it came back.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kPortReturnMaxMs);
  const TPortReturnWait wait = ReturnWait();
  std::string at = entry;
  for (;;) {
    TUsbIdentity other;
    THolds holds = usb.Known() ? Holds(at, usb, &other, before) : THolds::NameOnly;
    if (afterBoot && !IsNetPort(at) && holds != THolds::Device && holds != THolds::NameOnly) {
      // A name another device holds now is never opened: the device is looked for by identity.
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      const TPortReturn back = WaitForPortReturn(
          at, usb, wait, static_cast<int>(std::max<int64_t>(ms.count(), 0)), before);
      if (back.how == TReturn::Cancelled) return TResult::Fail(TReason::Cancelled);
      if (back.how == TReturn::NotBack)
        return back.twins   ? Twins(at, back.candidates, usb, false)
               : back.taken ? OtherDevice(at, back.other, usb, false)
                            : TResult::Fail(TReason::NotBackAfterBoot, at);
      if (back.entry != at) observer_.PortFollowed(back.entry);
      at = back.entry;
    }
    linkEntry_ = at;
    worker_ = std::make_unique<Tarm_SER>();
    worker_->SetPortName(at);  // before the thread runs: it opens the port first of all
    worker_->SetTrace(trace_);
    worker_->SetCancel([this] { return CancelWanted() || closingWorker_.load(); });
    silentSeen_ = 0;
    if (!worker_->Start()) {
      // No thread to be had (the user's limit reached by other programs meanwhile).
      TResult r =
          TResult::Fail(TReason::Internal, "no thread for the link: " + worker_->StartError() +
                                               "; raise `ulimit -u` or run fewer at once");
      worker_.reset();
      return r;
    }
    plat::Sleep(kLinkOpenWaitMs);
    // A port still opening (a network port's setup) is waited for, up to its own allowance; the
    // front end keeps its turn and may give the open up.
    for (int waited = kLinkOpenWaitMs; !worker_->OpenTried() && waited < kLinkOpenMaxMs;
         waited += kLinkOpenPollMs) {
      observer_.Pump();
      if (QuitWanted()) cancel_.store(true);
      plat::Sleep(kLinkOpenPollMs);
    }
    if (!worker_->OpenTried()) return TResult::Fail(TReason::LinkSlow, at);
    const bool retry = afterBoot && !IsNetPort(at) && Clock::now() < deadline;
    if (worker_->PortOpen()) {
      // The worker sends nothing before its first job: a port that is another device's, or gone
      // again meanwhile (a flapping port), is closed unused and the device looked for again.
      if (!usb.Known()) return {};
      // What the worker opened decides where the system tells it (Linux: its descriptor).
      const TUsbIdentity opened = UsbIdentityOfNode(worker_->OpenedNode());
      holds = opened.Known() && !IsNetPort(at) ? HoldsIdentity(at, opened, usb, &other, before)
                                               : Holds(at, usb, &other, before);
      if (holds == THolds::Device || holds == THolds::NameOnly) return {};
      // Unused: none of the device's pauses of a close are owed.
      closingWorker_.store(true);
      worker_->ClosePort();
      worker_.reset();
      closingWorker_.store(false);
      if (!retry)
        return holds == THolds::Other ? OtherDevice(at, other, usb, false)
                                      : TResult::Fail(TReason::NotBackAfterBoot, at);
      continue;
    }
    if (retry && worker_->OpenError().kind == ECommError::Kind::NoSuchPort) {
      worker_.reset();
      holds = THolds::Absent;
      if (!usb.Known()) {
        // By name only: its return is waited for as before.
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        const TPortReturn back =
            WaitForPortReturn(at, usb, wait, static_cast<int>(std::max<int64_t>(ms.count(), 0)));
        if (back.how == TReturn::Cancelled) return TResult::Fail(TReason::Cancelled);
        if (back.how == TReturn::NotBack) return TResult::Fail(TReason::NotBackAfterBoot, at);
      }
      continue;
    }
    TResult r = TResult::Fail(TReason::LinkNotOpen);
    const TOpenError e = worker_->OpenError();
    r.system = e.text;
    r.osError = e.osError;
    return r;
  }
}

void TSession::CloseWorker(bool tell) {
  if (!worker_) return;
  if (tell) observer_.Phase(TPhase::Close);
  // A port still opening (a slow device server) gives up rather than hold the thread's end.
  closingWorker_.store(true);
  worker_->ClosePort();
  plat::Sleep(kCloseAfterPortMs);
  worker_.reset();  // stops the thread and waits for its end
  closingWorker_.store(false);
  plat::Sleep(kCloseAfterFreeMs);
}

TResult TSession::Connect(const std::string& entry, bool sameRun) {
  if (BusyNow()) return Refusal();
  quit_ = false;
  cancel_.store(false);
  TResult r;
  {
    TActivityScope scope(*this, TActivity::Handshake);
    // A link left up by an earlier attempt holds the port the handshake needs.
    CloseWorker();
    linkWithoutHandshake_ = false;
    figures_ = {};
    runRequestAt_.reset();
    const Clock::time_point start = Clock::now();
    observer_.Phase(TPhase::Handshake);
    bool inBoot = false;
    // Another attempt of the run goes on with the run's device where it was last seen.
    const bool again = sameRun && runKnown_;
    const std::string at = again ? runEntry_ : entry;
    TBootPort port;
    port.entry = at;
    try {
      inBoot = BringIntoBoot(comm_, at, trace_, ReturnWait(), &port, &versions_,
                             again ? &runDevice_ : nullptr);
    } catch (const ECommError& e) {
      observer_.Log(kLogPortNotOpened);
      r = FromCommError(e);
    }
    if (r.Ok() && port.notBack) {
      // As any port that cannot be opened; the reason says it went away after the boot order,
      // and whose the name is now.
      observer_.Log(kLogPortNotOpened);
      r = port.twins   ? Twins(port.entry, port.candidates, port.usb, false)
          : port.taken ? OtherDevice(port.entry, port.other, port.usb, false)
                       : TResult::Fail(TReason::NotBackAfterBoot, at);
    } else if (r.Ok() && !inBoot) {
      observer_.Log(kLogNotInBoot);
      r = TResult::Fail(TReason::NoBootloader, port.entry);
      r.appLikely = versions_.application.has_value();  // it answered, then took no boot order
    }
    if (r.Ok() && port.followed) observer_.PortFollowed(port.entry);
    linkUsb_ = port.usb;
    if (again || versions_.asked) {
      runDevice_.usb = port.usb;
      runDevice_.before = port.before;
      runEntry_ = port.entry;
      runKnown_ = true;
    }
    if (versions_.asked && !port.usb.Known() && !IsNetPort(entry)) observer_.NameOnly(entry);
    if (r.Ok()) {
      r = OpenWorker(port.entry, true, port.usb, runDevice_.before ? &*runDevice_.before : nullptr);
      if (!linkEntry_.empty()) runEntry_ = linkEntry_;
    }
    AddSeconds(figures_.handshake, start);
  }
  observer_.Ended(TActivity::Handshake, r);
  return r;
}

TResult TSession::StartLink(const std::string& entry) {
  if (BusyNow()) return Refusal();
  quit_ = false;
  cancel_.store(false);
  TResult r;
  {
    TActivityScope scope(*this, TActivity::Handshake);
    CloseWorker();  // the old worker holds the port: a new one could not open it
    linkWithoutHandshake_ = true;
    versions_ = {};
    figures_ = {};
    runRequestAt_.reset();
    linkUsb_ = IdentityBefore(entry);
    runDevice_ = {linkUsb_, {}};
    runEntry_ = entry;
    runKnown_ = true;
    if (!linkUsb_.Known() && !IsNetPort(entry)) observer_.NameOnly(entry);
    r = OpenWorker(entry, false, linkUsb_);
  }
  observer_.Ended(TActivity::Handshake, r);
  return r;
}

TResult TSession::CloseLink() {
  if (BusyNow()) return Refusal();
  TActivityScope scope(*this, TActivity::Closing);
  const Clock::time_point start = Clock::now();
  if (runRequestAt_) AddSeconds(figures_.runRequest, *runRequestAt_);
  runRequestAt_.reset();
  const bool linked = worker_ != nullptr;
  CloseWorker();
  if (linked) AddSeconds(figures_.close, start);
  return {};
}

void TSession::Shutdown() {
  quit_ = true;
  cancel_.store(true);
  if (!worker_) return;
  worker_->AbortJob();  // the job's file is closed now
  // A run or handshake on the stack leaves its wait and closes the link itself; an idle link is
  // closed, with the device's pauses, as the session goes (the front end's window gone by then).
}

void TSession::EndNow() {
  quit_ = true;
  cancel_.store(true);
  if (worker_) {
    worker_->AbortJob();
    CloseWorker(false);  // the job's file is closed with the worker
  }
  if (readBackUnderWay_) readBackUnderWay_->Remove();
  readBackUnderWay_ = nullptr;
}

bool TSession::QuitWanted() { return quit_ || CancelWanted() || observer_.QuitWanted(); }

// Each wait of the running job that heard nothing, once, to the observer.
void TSession::TellSilentWaits() {
  if (!worker_) return;
  const TSilentWait w = worker_->LastSilentWait();
  if (w.seq == silentSeen_) return;
  silentSeen_ = w.seq;
  observer_.SilentWait({w.address, w.waitMs, w.tryNo, kMaxSilentWaits});
}

void TSession::TellProgress() {
  if (!worker_) return;
  const uint32_t start = worker_->StartAddr(), cur = worker_->CurAddr(), end = worker_->EndAddr();
  TTransfer t;
  if (end >= start) {
    t.total = static_cast<int64_t>(end - start) + 1;
    t.done = std::min<int64_t>(cur >= start ? cur - start : 0, t.total);
  }
  t.address = cur;
  t.retried = worker_->Retried();
  observer_.Transfer(t);
  observer_.Progress(JobPercent(*worker_));
}

// ---- waits ----

// One pass of a wait for a job: until it ends or the front end's turn is due.
void TSession::WaitPass() {
  const int pass = std::max(1, observer_.PassMs());
  if (worker_)
    worker_->WaitIdle(pass);
  else
    plat::Sleep(static_cast<unsigned>(pass));
}

bool TSession::WaitJob() {
  do {
    observer_.Pump();
    WaitPass();
    TellProgress();
    TellSilentWaits();
    if (QuitWanted()) {
      if (worker_) worker_->AbortJob();
      return false;
    }
  } while (worker_ && worker_->Job() != jobIdle);
  // The last block may have ended the job between the pass's look at the address and its look
  // at the job: the bar shows where the job ended, not one block before.
  TellProgress();
  TellSilentWaits();  // the last one ended the job
  return true;
}

// What the worker kept of the job's end, as a result.
TResult TSession::JobResult() const {
  const TJobEnd e = worker_->LastJobEnd();
  using enum TJobEndCause;
  TResult r;
  if (e.port) r = FromCommError(*e.port);
  if (e.cause == GivenUp || e.cause == PortFailed || e.cause == FileFailed) r.address = e.address;
  r.jobAt = e.cause == GivenUp || e.cause == PortFailed;
  switch (e.cause) {
    case None:
    case Done:
      if (e.job == jobErase && worker_->Error()) r.reason = TReason::NotAcknowledged;
      break;
    case GivenUp:
      r.reason = TReason::BlockGivenUp;
      r.tries = e.tries;
      r.silent = e.silent;
      r.noisy = e.noisy;
      break;
    case PortFailed:
      break;
    case FileFailed:
      r.reason = TReason::FileFailed;
      r.system = e.text;
      r.osError = e.osError;
      r.writing = e.fileWrite;
      break;
    case Internal:
      r.reason = TReason::Internal;
      r.detail = e.text;
      break;
    case Stopped:
    case Aborted:
      r.reason = TReason::Cancelled;
      break;
  }
  const TJobKindRow* kind = KindOf(e.job);
  if (kind) r.job = kind->kind;
  if (kind && kind->takesRegion) {
    r.blocks = worker_->Blocks();
    r.ofBlocks = BlocksOver(worker_->StartAddr(), worker_->EndAddr());
  }
  r.file = worker_->FileName();
  return r;
}

// ---- protection and run ----

TResult TSession::CheckProtectionNow() {
  const Clock::time_point start = Clock::now();
  struct TTimed {
    std::optional<double>& figure;
    Clock::time_point start;
    ~TTimed() { AddSeconds(figure, start); }
  } timed{figures_.protection, start};
  observer_.Phase(TPhase::Protection);
  // A read that did not start read nothing: a word an earlier read left is no verdict.
  const TStartAnswer started = worker_->BeginReadProtection();
  if (started != startOK) {
    observer_.ProtectionJudged(false, worker_->ProtectWord());
    return StartRefused(started, TJobKind::Read, "");
  }
  plat::Sleep(kProtectJudgeMs);  // judged now, not at the read's end
  const int32_t word = worker_->ProtectWord();
  const bool ok = ProtectionAcceptable(word);
  observer_.ProtectionJudged(ok, word);
  if (ok) return {};
  if (word == -1) {
    // The read's step failed on the port (a link whose port never opened): that is the reason.
    if (worker_->Job() == jobIdle) {
      TResult why = JobResult();
      if (why.reason != TReason::None && why.reason != TReason::Cancelled) {
        if (why.reason == TReason::PortOther && !PortOpen()) {
          TResult r = TResult::Fail(TReason::LinkNotOpen);
          if (worker_->OpenTried()) r.system = worker_->OpenError().text;
          return r;
        }
        why.jobAt = false;
        why.job.reset();
        why.file.clear();
        return why;
      }
    }
    // Erased flash holds 0xFFFFFFFF, the very value that marks the read as under way: a read
    // that ran to its end read that word.
    const TJobEnd end = worker_->LastJobEnd();
    const bool readDone =
        worker_->Job() == jobIdle && end.job == jobProtect && end.cause == TJobEndCause::Done;
    // A port still opening never took the read up: the open is the reason, not the device.
    if (!readDone && !worker_->OpenTried()) return TResult::Fail(TReason::LinkSlow, linkEntry_);
    if (!readDone) {
      TResult r =
          TResult::Fail(TReason::ProtectionNoAnswer, linkWithoutHandshake_ ? linkEntry_ : "");
      // Nothing heard at the bootloader's speed on a link no handshake set up: most likely the
      // application firmware, which listens at another one, rather than the cable.
      r.noHandshake = linkWithoutHandshake_;
      return r;
    }
  }
  TResult r = TResult::Fail(TReason::Protected);
  r.word = word;
  return r;
}

TResult TSession::CheckProtection() {
  if (BusyNow()) return Refusal();
  if (!worker_) {
    observer_.ProtectionJudged(false, 0);
    return TResult::Fail(TReason::NoLink);
  }
  TActivityScope scope(*this, TActivity::Job);
  return CheckProtectionNow();
}

// The ports there before the device leaves the bus at the run request: none of them is the
// device coming back (a twin with its serial, a bootloader's own identity).
void TSession::NoteBeforeLeaving() {
  if (!linkUsb_.Known() || IsNetPort(linkEntry_)) return;
  // The device's own port is not among them: whatever identity it shows there now is its own.
  runDevice_.before = PortsNow();
  std::erase_if(*runDevice_.before,
                [own = PortNameOf(linkEntry_)](const TPortRef& p) { return p.name == own; });
}

TResult TSession::RunRequest() {
  if (BusyNow()) return Refusal();
  if (!worker_) return TResult::Fail(TReason::NoLink);
  NoteBeforeLeaving();
  worker_->BeginRun();           // the worker sends it and goes idle without an answer
  runRequestAt_ = Clock::now();  // up to the close: the caller's pause that lets it go out
  return {};
}

// ---- the automatic update ----

TResult TSession::RunSteps(const TImage& image) {
  Tarm_SER& worker = *worker_;
  const std::string& firmware = image.path;
  observer_.Log(kLogProtection);
  TResult check = CheckProtectionNow();
  if (!check.Ok()) {
    observer_.Log(kLogProtectionBad);
    stoppedAtProtection_ = true;
    return check;
  }
  observer_.Log(kLogProtectionOk);
  observer_.Log(kLogBlank);
  observer_.Log(kLogFirmware);
  TImage held = image;
  if (!held.Held()) {
    // Read here, once, where the sequence has always looked at the file: what is written and
    // compared are these bytes, whatever happens to the file afterwards.
    if (!FileExists(firmware)) {
      observer_.Log(kLogFileNotFound);
      // The image check says what it is instead (a folder, a pipe) and what to do.
      const TResult why = CheckImage(firmware);
      return why.Ok()
                 ? TResult::Fail(TReason::ImageUnusable, "firmware file not found: " + firmware)
                 : why;
    }
    if (TResult why = HoldImage(held); !why.Ok()) {
      // Empty, too large for region 0, unreadable: neither written nor read back, as the
      // sequence's lines say.
      observer_.Log(kLogWriteFailed);
      observer_.Log(kLogReadFailed);
      observer_.Log(kLogCompareFailed);
      return why;
    }
  }

  // The first job that failed is the reason of a failed run; the comparison only confirms it.
  TResult jobFailure;
  const Clock::time_point writeStart = Clock::now();
  observer_.Phase(TPhase::Write);
  worker.SetFileName(firmware);
  int32_t size = 0;
  bool sizeKnown = false;
  const TStartAnswer wrote = worker.BeginWrite0(kFirmwareRegion, held.bytes, size);
  if (wrote == startOK) {
    sizeKnown = true;
    observer_.Log(kLogWriting);
  } else {
    observer_.Log(kLogWriteFailed);
    jobFailure = StartRefused(wrote, TJobKind::Write, firmware, worker.StartFileReason());
  }
  const bool waited = WaitJob();
  if (wrote == startOK) figures_.bytesWritten += BytesDone(worker, size);
  if (!waited) {
    AddSeconds(figures_.write, writeStart);
    return TResult::Fail(TReason::Cancelled);
  }
  if (wrote == startOK) jobFailure = JobResult();
  plat::Sleep(kAfterWriteMs);
  AddSeconds(figures_.write, writeStart);

  return ReadBackAndCompare(held, sizeKnown ? size : -1, jobFailure, kLogUpdated);
}

// Reads region 0 back over the held image's length into a file of its own beside the image,
// compares, deletes the file. size < 0: the image's own.
TResult TSession::ReadBackAndCompare(const TImage& image, int32_t size, TResult jobFailure,
                                     const char* equalLine) {
  Tarm_SER& worker = *worker_;
  const std::string& firmware = image.path;
  const Clock::time_point readStart = Clock::now();
  observer_.Phase(TPhase::Read);
  if (size < 0) {
    const uintmax_t n = image.bytes->size();
    size = n > 0 && n <= static_cast<uintmax_t>(INT32_MAX) ? static_cast<int32_t>(n) : 0;
  }
  // A length of 0 would read the whole region and compare equal with an empty image: refused.
  // Beside the image first; where its folder takes no file (a write-protected stick, a read-only
  // share) in the system's temporary folder: the host's disk never fails a device that holds it.
  std::unique_ptr<plat::TMadeFile> made;
  std::string beside, temp;
  if (size > 0) made = NewReadBackFile(ImageFolder(firmware), false, beside);
  if (size > 0 && !made) {
    const std::string folder = plat::TempFolder();
    made = NewReadBackFile(folder, true, temp);
    const std::string imageFolder = ImageFolder(firmware).empty() ? "." : ImageFolder(firmware);
    if (made) {
      observer_.Log(std::string(kLogReadBackIn) + folder);
      observer_.Warning("the read-back file was made in the temporary folder (" + made->Path() +
                        "): the image's folder " + imageFolder + " takes none (" + beside + ")");
    } else if (jobFailure.Ok()) {
      jobFailure = TResult::Fail(
          TReason::FileUnusable,
          "the read-back file can be created neither in the image's folder " + imageFolder + " (" +
              beside + ") nor in the temporary folder " + folder + " (" + temp +
              "): the device was not checked; free a folder for it (TMPDIR) and run the " +
              (std::string_view(equalLine) == kLogHoldsImage ? "verify" : "update") + " again");
    }
  }
  const bool owned = made != nullptr;
  const std::string readBack = owned ? made->Path() : std::string();
  // Whatever way this ends, the file is gone: removed below, when made goes, or by EndNow().
  readBackUnderWay_ = made.get();
  struct TForget {
    plat::TMadeFile*& held;
    ~TForget() { held = nullptr; }
  } forget{readBackUnderWay_};
  worker.SetFileName(readBack);
  // The worker writes through a handle of the file made here; the comparison reads through
  // another. Neither goes by the name again: whoever can write the folder may rename the file or
  // put a link in its place, and changes no verdict.
  int writerError = 0;
  std::FILE* writer = owned ? made->Writer(writerError) : nullptr;
  const TStartAnswer read = writer ? worker.BeginRead0(kFirmwareRegion, size, writer) : startNoFile;
  if (read == startOK) {
    observer_.Log(kLogReading);
  } else {
    observer_.Log(kLogReadFailed);
    if (jobFailure.Ok())
      jobFailure = TResult::Fail(TReason::CompareFailed,
                                 owned ? "the read-back file " + readBack + " could not be opened"
                                       : std::string("the image is empty"));
  }
  const bool waited = WaitJob();
  if (read == startOK) figures_.bytesRead += BytesDone(worker, size);
  AddSeconds(figures_.readBack, readStart);
  if (read == startOK && jobFailure.Ok()) {
    jobFailure = JobResult();
    // The read-back file is deleted by the comparison: a reason names it only as the read-back
    // file (a full disk), never as a file that holds anything.
    if (!jobFailure.Ok()) jobFailure.readBack = true;
  }
  if (!waited) return TResult::Fail(TReason::Cancelled);  // made removes the file

  const Clock::time_point compareStart = Clock::now();
  observer_.Phase(TPhase::Compare);
  TCompare same;
  if (owned) {
    int readerError = 0;
    std::FILE* rb = made->Reader(readerError);
    same = CompareWithImage(*image.bytes, rb);
    if (rb) std::fclose(rb);
    made->Remove();
  }
  AddSeconds(figures_.compare, compareStart);
  figures_.readBackSha256 = same.sha256;
  if (same.equal) {
    observer_.Log(equalLine);
    return {};
  }
  observer_.Log(kLogCompareFailed);
  if (!jobFailure.Ok()) return jobFailure;
  TResult r = TResult::Fail(TReason::CompareFailed);
  r.offset = same.offset;
  return r;
}

TSession::TRun TSession::RunUpdate(const TImage& image,
                                   const std::function<bool(const TResult&)>& askRetry) {
  TRun run;
  if (BusyNow()) {
    run.result = Refusal();
    return run;
  }
  if (!worker_) {
    run.result = TResult::Fail(TReason::NoLink);
    return run;
  }
  quit_ = false;
  cancel_.store(false);
  {
    TActivityScope scope(*this, TActivity::Update);
    stoppedAtProtection_ = false;
    run.result = RunSteps(image);
    if (!run.result.Ok()) run.result.command = "update";
    // The front end going away: nothing more is sent, the port is released.
    const bool quitting = QuitWanted();
    if (quitting && (run.result.Ok() || run.result.reason != TReason::Cancelled))
      run.result = TResult::Fail(TReason::Cancelled);
    observer_.RunOutcome(run.result);
    // The close and the pauses at the end are phases too: a run's phases add up to its time.
    const auto closed = [this](Clock::time_point start) {
      CloseWorker();
      AddSeconds(figures_.close, start);
    };
    if (quitting) {
      closed(Clock::now());
    } else if (run.result.Ok()) {
      observer_.Phase(TPhase::Run);
      const Clock::time_point start = Clock::now();
      NoteBeforeLeaving();
      worker_->BeginRun();
      plat::Sleep(kRunBeforeCloseMs);  // lets the worker send the run request
      AddSeconds(figures_.runRequest, start);
      closed(Clock::now());
    } else if (stoppedAtProtection_) {
      // Nothing more happens: the link stays up. Unless its port is still opening (its wait ran
      // out at the start): its thread is not left behind inside an open that may never end.
      if (!worker_->OpenTried()) closed(Clock::now());
    } else if (askRetry && askRetry(run.result) && !QuitWanted()) {
      run.retry = true;  // a new run on the same link, with a new protection check
    } else {
      const Clock::time_point start = Clock::now();
      plat::Sleep(kRunBeforeCloseMs);
      closed(start);
    }
  }
  observer_.Ended(TActivity::Update, run.result);
  return run;
}

TResult TSession::CheckRunning() {
  if (BusyNow()) return Refusal();
  if (worker_) return TResult::Fail(TReason::Refused, "the link is still up");
  quit_ = false;
  cancel_.store(false);
  TResult r;
  {
    TActivityScope scope(*this, TActivity::Handshake);
    const Clock::time_point start = Clock::now();
    observer_.Phase(TPhase::RunCheck);
    versions_.after.reset();
    try {
      const TRunCheck seen = ::CheckRunning(comm_, linkEntry_, linkUsb_, trace_, ReturnWait(),
                                            runDevice_.before ? &*runDevice_.before : nullptr);
      if (seen.entry != linkEntry_) {
        linkEntry_ = seen.entry;
        observer_.PortFollowed(seen.entry);
      }
      if (seen.answered)
        versions_.after = seen.line;
      else if (seen.twins)
        r = Twins(linkEntry_, seen.candidates, linkUsb_, true);
      else if (seen.taken)
        r = OtherDevice(linkEntry_, seen.other, linkUsb_, true);
      else
        r = TResult::Fail(TReason::NotRunning, linkEntry_);
    } catch (const ECommError& e) {
      r = FromCommError(e);
    }
    AddSeconds(figures_.runCheck, start);
  }
  observer_.Ended(TActivity::Handshake, r);
  return r;
}

TResult TSession::Verify(const TImage& image) {
  if (BusyNow()) return Refusal();
  if (!worker_) return TResult::Fail(TReason::NoLink);
  quit_ = false;
  cancel_.store(false);
  TResult r;
  {
    TActivityScope scope(*this, TActivity::Update);
    observer_.Log(kLogProtection);
    r = CheckProtectionNow();
    if (!r.Ok()) {
      observer_.Log(kLogProtectionBad);
    } else {
      observer_.Log(kLogProtectionOk);
      TImage held = image;
      r = held.Held() ? TResult{} : HoldImage(held);
      if (r.Ok())
        r = ReadBackAndCompare(held, -1, {}, kLogHoldsImage);
      else
        observer_.Log(kLogCompareFailed);
    }
  }
  if (!r.Ok()) r.command = "verify";
  observer_.Ended(TActivity::Update, r);
  return r;
}

// ---- single jobs ----

TResult TSession::StartJob(const TJobRequest& job) {
  if (BusyNow()) return Refusal();
  if (!worker_) return TResult::Fail(TReason::NoLink);
  if (!PortOpen()) {
    TResult r = TResult::Fail(TReason::LinkNotOpen);
    if (worker_->OpenTried()) r.system = worker_->OpenError().text;
    return r;
  }
  const TJobKindRow& row = JobKindRow(job.kind);
  if (!JobFits(job.kind, job.target, job.region))
    return TResult::Fail(TReason::NoSuchRegion,
                         row.takesRegion
                             ? "target " + std::to_string(job.target) + " has no region " +
                                   std::to_string(job.region)
                             : "target " + std::to_string(job.target) + " cannot be erased");
  worker_->SetFileName(job.file);
  int32_t size = 0;
  TJobStart start = JobStartOf(job.kind, job.target, job.region, job.length);
  start.size = &size;
  const TStartAnswer answer = worker_->Start(start);
  if (answer != startOK)
    return StartRefused(answer, job.kind, job.file, worker_->StartFileReason());
  quit_ = false;
  cancel_.store(false);
  cancelled_ = false;
  job_ = job;
  lastJob_ = {};
  activity_ = TActivity::Job;
  observer_.Phase(TPhase::Job);
  return {};
}

bool TSession::PollJob() {
  if (activity_ != TActivity::Job) return false;
  if (worker_ && worker_->Job() != jobIdle) {
    // The erase has no range of its own: its percentage would be another job's.
    if (JobKindRow(job_.kind).takesRegion) TellProgress();
    TellSilentWaits();
    return true;
  }
  TellSilentWaits();  // the last one ended the job
  // A job the front end cancelled went idle with a plain store: its file may still be open.
  if (worker_) worker_->AbortJob();
  lastJob_ = worker_ ? JobResult() : TResult::Fail(TReason::NoLink);
  if (cancelled_ && worker_) {
    // A job set idle from outside left the worker no end of its own: the session's request
    // says which job it was, the worker how far it got.
    lastJob_ = TResult::Fail(TReason::Cancelled);
    lastJob_.job = job_.kind;
    lastJob_.file = worker_->FileName();
    if (JobKindRow(job_.kind).takesRegion) {
      lastJob_.blocks = worker_->Blocks();
      lastJob_.ofBlocks = BlocksOver(worker_->StartAddr(), worker_->EndAddr());
      lastJob_.address = worker_->CurAddr();  // the next block, never done
    }
  }
  activity_ = TActivity::Idle;
  // A job that ended before its last block says so; one the user stopped needs no word.
  if (!lastJob_.Ok() && lastJob_.reason != TReason::Cancelled) observer_.Log(lastJob_.Text());
  observer_.Ended(TActivity::Job, lastJob_);
  return false;
}

TResult TSession::FollowJob() {
  while (PollJob()) {
    observer_.Pump();
    if (QuitWanted() && worker_) worker_->AbortJob();
    WaitPass();
  }
  return lastJob_;
}

TResult TSession::StopJob() {
  if (activity_ == TActivity::Job) {
    cancelled_ = true;
    worker_->StopJob();
    return {};
  }
  if (BusyNow()) return Refusal();
  if (!worker_) return TResult::Fail(TReason::NoLink);
  worker_->StopJob();  // idle: the next pass only goes idle again
  return {};
}

void TSession::CancelJob() {
  // Only a single job: the update's jobs are never ended from a job window.
  if (activity_ == TActivity::Job && worker_) {
    cancelled_ = true;
    worker_->SetJob(jobIdle);
  }
}

void TSession::AbortJob() {
  if (activity_ == TActivity::Job && worker_) {
    cancelled_ = true;
    worker_->AbortJob();
  }
}

TResult TSession::QueryHeader() {
  if (BusyNow()) return Refusal();
  if (!worker_) return TResult::Fail(TReason::NoLink);
  if (!PortOpen()) return TResult::Fail(TReason::LinkNotOpen);
  TActivityScope scope(*this, TActivity::Job);
  worker_->QueryHeader1();
  const TOpenError e = worker_->QueryError();
  if (e.failed) return FromCommError(ECommError(e.kind, e.osError, e.text));
  return {};
}
