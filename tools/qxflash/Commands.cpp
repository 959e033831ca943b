#include "Commands.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "Budget.h"
#include "CliObserver.h"
#include "DeviceRun.h"
#include "Exit.h"
#include "Handshake.h"
#include "ImageCheck.h"
#include "JobKinds.h"
#include "MemoryMap.h"
#include "QxVersion.h"
#include "Record.h"
#include "Report.h"
#include "Session.h"
#include "Stop.h"
#include "Terminal.h"
#include "Trace.h"
#include "UpdateSequence.h"
#include "files/Files.h"
#include "ports/PortNode.h"
#include "ports/PortProbe.h"
#include "system/Sha256.h"
#include "system/Sleep.h"

namespace {
const size_t kMaxImageBytes = FirmwareRegion().Bytes();

// The run check after the run request and the link's close: the answer said, or the reason.
// command: "update" or "verify"; holds: the comparison found the image in the device.
TResult CheckRunning(TSession& session, Terminal& term, const char* command, bool holds = true) {
  TResult r = session.CheckRunning();
  r.command = command;
  if (r.Ok())
    term.Line("running: " + session.Versions().after.value_or(""));
  else if (r.reason == TReason::Cancelled)
    term.Reason(StopWords() + (holds ? ": the run check was given up; the image is in the device"
                                     : ": the run check was given up"));
  else if (r.reason == TReason::NotRunning && !holds)
    term.Reason("the device " + (r.detail.empty() ? std::string() : "on " + r.detail + " ") +
                "does not start its firmware again after the verify (no answer to the status "
                "request within " +
                std::to_string(kRunCheckMaxMs / 1000) +
                " s after the run request): power-cycle the device");
  else
    term.Reason(Say(r));
  return r;
}

// The application's version before a verify and after it: "its application before the verify:
// CAN-ANALYZER VER 2.10, after: CAN-ANALYZER VER 2.10".
std::string ApplicationBeforeAfter(const TDeviceVersions& v, bool restarted, bool asked) {
  const std::string before = v.application  ? *v.application
                             : v.bootloader ? "none (found in its bootloader)"
                                            : "none (no answer)";
  const std::string after = !restarted ? "none (left in its bootloader)"
                            : !asked   ? "not asked (--no-run-check)"
                                       : v.after.value_or("none (no answer)");
  return "its application before the verify: " + before + ", after: " + after;
}
}  // namespace

std::string VersionsText(const TDeviceVersions& v) {
  const std::string app = v.application  ? *v.application
                          : v.bootloader ? "none (found in its bootloader)"
                                         : "none (no answer)";
  return "application: " + app + "; bootloader: " + v.bootloader.value_or("none (no answer)");
}

std::string Say(const TResult& r) {
  std::string text = r.Text();
  if (r.reason == TReason::PortNoSuchPort) text += " (qxflash list shows the ports)";
  return text;
}

namespace {

// The handshake and the link. kExitOk with the link up, or the status with its reason said (and
// kept in why when asked for).
int Connect(TSession& session, const std::string& port, Terminal& term, TResult* why = nullptr) {
  TResult r = session.Connect(port);
  if (session.Versions().asked) term.Line(VersionsText(session.Versions()));
  if (r.Ok()) {
    term.Line("Initialized");
    if (!gInterrupted) return kExitOk;
    r = TResult::Fail(TReason::Cancelled);
  }
  session.CloseLink();  // also a worker whose port did not open
  term.Reason(r.reason == TReason::Cancelled
                  ? StopWords() + ": nothing was sent to the device's memory"
                  : Say(r));
  if (why) *why = r;
  return ExitFor(r, TCommandKind::Update);
}

// A handshake worth another attempt: the device did not answer, or the link's port did not
// open in time. A port that is missing, busy or not allowed stays so; a device that did not come
// back after the boot order may now be another device under its name.
bool HandshakeAgain(const TResult& r) {
  return r.reason == TReason::NoBootloader || r.reason == TReason::LinkNotOpen ||
         r.reason == TReason::LinkSlow;
}

uintmax_t SizeOf(const std::string& path) {
  std::error_code ec;
  const uintmax_t n = std::filesystem::file_size(plat::PathOf(path), ec);
  return ec ? 0 : n;
}

std::string Blocks(int n) { return std::to_string(n) + (n == 1 ? " block" : " blocks"); }

// A device's end as its summary line and the table say it.
std::string Outcome(int status, const TResult& r) {
  return status == kExitOk ? "ok" : r.reason == TReason::Cancelled ? "stopped" : "FAILED";
}
}  // namespace

namespace {
// The trace of one port: FILE itself, or with several ports FILE with the port before its
// extension ("t.log" and ttyACM0: "t-ttyACM0.log").
std::string TracePath(const std::string& trace, const std::string& port, bool several) {
  if (!several) return trace;
  std::string tag;
  for (char c : port)
    tag += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.') ? c : '_';
  while (!tag.empty() && tag.front() == '_') tag.erase(tag.begin());
  const std::filesystem::path p = plat::PathOf(trace);
  return plat::Utf8Of(p.parent_path() / (p.stem().u8string() + plat::PathOf("-" + tag).u8string() +
                                         p.extension().u8string()));
}

// The name a path comes to once its links are followed, for a file that may not exist yet: a
// trace that is a link to the job's future file is that file.
std::filesystem::path Resolved(const std::string& path) {
  namespace fs = std::filesystem;
  constexpr int kLinkHops = 40;  // as the system's own limit on a chain of links
  std::error_code ec;
  fs::path p = plat::PathOf(path);
  for (int hop = 0; hop < kLinkHops && fs::is_symlink(p, ec); ++hop) {
    const fs::path target = fs::read_symlink(p, ec);
    if (ec) break;
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  const fs::path full = fs::weakly_canonical(p, ec);
  return ec ? fs::absolute(p, ec).lexically_normal() : full;
}

}  // namespace

bool PortsDistinct(const std::vector<std::string>& ports, Terminal& term) {
  std::vector<std::string> devices;
  for (const std::string& port : ports) devices.push_back(PortNodeDevice(DevicePath(port)));
  for (size_t i = 0; i < ports.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      if (!devices[i].empty() && devices[i] == devices[j]) {
        term.Reason("--port " + ports[j] + " and --port " + ports[i] +
                    " are names of one device: give each device once");
        return false;
      }
  return true;
}

bool SameName(const std::string& a, const std::string& b) {
  return plat::SameFile(a, b) || Resolved(a) == Resolved(b);
}

namespace {

// A file the command reads or writes, which no trace may replace.
struct TOwnFile {
  std::string path;
  const char* what;  // "the firmware file", "the job's file"
};

// Looks at the traces before anything is created, emptied or sent: none may be a file of the
// command or a file of another port, and each must be a plain file or a new name. False with
// the one line said.
bool TracesUsable(const std::vector<std::string>& traces, const std::vector<TOwnFile>& own,
                  Terminal& term) {
  for (size_t i = 0; i < traces.size(); ++i) {
    const std::string& t = traces[i];
    for (const TOwnFile& f : own)
      if (SameName(t, f.path)) {
        term.Reason("the trace file " + t + " is " + f.what + ": give --trace a name of its own");
        return false;
      }
    for (size_t j = 0; j < i; ++j)
      if (SameName(t, traces[j])) {
        term.Reason("two ports would write one trace file, " + t +
                    ": run them separately or give the ports by names that differ");
        return false;
      }
    std::string reason;
    if (!plat::RegularOrAbsent(t, reason)) {
      term.Reason("the trace file " + reason);
      return false;
    }
  }
  return true;
}

// Opens the trace a command asked for; false with the reason said when it cannot.
bool OpenTrace(const std::string& path, std::unique_ptr<TTrace>& trace, Terminal& term) {
  if (path.empty()) return true;
  std::string error;
  trace = TTrace::Create(path, error);
  if (!trace) term.Reason(error);
  return trace != nullptr;
}

// The trace of a command on one port, looked at and opened; false with the reason said.
bool OpenOwnTrace(const std::string& path, const std::vector<TOwnFile>& own,
                  std::unique_ptr<TTrace>& trace, Terminal& term) {
  if (path.empty()) return true;
  return TracesUsable({path}, own, term) && OpenTrace(path, trace, term);
}

}  // namespace

void TellTraceFault(TTrace* trace, Terminal& term, std::vector<std::string>* warnings) {
  if (!trace) return;
  const TTrace::TFault fault = trace->Fault();
  if (fault.frame == 0) return;
  const std::string sentence = "the trace file " + trace->Path() + " is incomplete from frame " +
                               std::to_string(fault.frame) + " on (" + fault.system +
                               "); the run went on without it: give --trace a disk with room";
  term.Reason(sentence);
  if (warnings) warnings->push_back(sentence);
}

namespace {
// The trace's fault said at the end of a command that keeps no record.
class TTraceFaultAtEnd {
 public:
  TTraceFaultAtEnd(const std::unique_ptr<TTrace>& trace, Terminal& term)
      : trace_(trace), term_(term) {}
  ~TTraceFaultAtEnd() { TellTraceFault(trace_.get(), term_); }
  TTraceFaultAtEnd(const TTraceFaultAtEnd&) = delete;
  TTraceFaultAtEnd& operator=(const TTraceFaultAtEnd&) = delete;

 private:
  const std::unique_ptr<TTrace>& trace_;
  Terminal& term_;
};

// The terminal's observer that also adds up the failed tries of the blocks of every job of a
// run (write, read-back, each attempt), from the session's view: the view holds the running or
// last job's count, so each job's is taken as its phase ends.
class TCountingObserver : public TCliObserver {
 public:
  using TCliObserver::TCliObserver;
  void Attach(const TSession* session) { session_ = session; }
  void Phase(TPhase phase) override {
    Sample();
    if (phase != current_) {
      done_ += seen_;
      seen_ = 0;
    }
    current_ = phase;
    if (phase == TPhase::Link) linkReached_ = true;
    if (phase == TPhase::Handshake || phase == TPhase::Link) {
      reached_ = phase;
      write_ = read_ = {};
    } else if (phase != TPhase::Close && phase != TPhase::RunCheck) {
      reached_ = phase;
    }
    if (phase == TPhase::Write) wrote_ = true;
    TCliObserver::Phase(phase);
  }
  void Progress(int percent) override {
    Sample();
    TCliObserver::Progress(percent);
  }
  int Retried() {
    Sample();
    return done_ + seen_;
  }
  void Transfer(const TTransfer& bytes) override {
    if (current_ == TPhase::Write) write_ = bytes;
    if (current_ == TPhase::Read) read_ = bytes;
    TCliObserver::Transfer(bytes);
  }
  // The last phase of the device's memory a run reached (Protection, Write, Read, Compare,
  // Run), and how far the write and the read-back got: what a stopped run left.
  TPhase Reached() const { return reached_; }
  bool WroteBefore() const { return wrote_; }  // a write began in this run (an earlier attempt)
  const TTransfer& Written() const { return write_; }
  const TTransfer& ReadBack() const { return read_; }
  void Warning(const std::string& sentence) override {
    if (std::find(warnings_.begin(), warnings_.end(), sentence) == warnings_.end())
      warnings_.push_back(sentence);
  }
  const std::vector<std::string>& Warnings() const { return warnings_; }
  // The bootloader answered: the worker was started.
  bool BootAnswered() const { return linkReached_; }
  void OnFollow(std::function<void(const std::string&)> f) { followed_ = std::move(f); }
  void PortFollowed(const std::string& entry) override {
    TCliObserver::PortFollowed(entry);
    if (followed_) followed_(entry);
  }

 private:
  void Sample() {
    if (session_ && (current_ == TPhase::Write || current_ == TPhase::Read))
      seen_ = std::max(seen_, static_cast<int>(session_->View().retried));
  }
  const TSession* session_ = nullptr;
  TPhase current_ = TPhase::Handshake;
  int seen_ = 0, done_ = 0;
  std::vector<std::string> warnings_;
  bool linkReached_ = false;
  TPhase reached_ = TPhase::Handshake;
  TTransfer write_, read_;
  bool wrote_ = false;
  std::function<void(const std::string&)> followed_;
};

std::string BlocksOf(const TTransfer& t) {
  const auto block = static_cast<int64_t>(kBlockBytes);
  const int64_t done = t.done / block, of = (t.total + block - 1) / block;
  return std::to_string(done) + " of " + std::to_string(of) + (of == 1 ? " block" : " blocks");
}

// What an update stopped by the user left in the device, and what to do.
std::string StoppedUpdate(const TCountingObserver& seen) {
  const std::string region = "region " + std::to_string(kFirmwareRegion);
  switch (seen.Reached()) {
    case TPhase::Handshake:
    case TPhase::Link:
    case TPhase::Protection:
      if (seen.WroteBefore())
        return "stopped before this attempt's write; " + region +
               " is partly written by the attempt before; run the update again to mend it";
      return "stopped before the write; " + region +
             " is unchanged, the device waits in its bootloader: run the update again, or "
             "power-cycle the device";
    case TPhase::Write:
      return "stopped at " + Hex(seen.Written().address, 5) + " after " + BlocksOf(seen.Written()) +
             "; " + region + " is partly written; run the update again to mend it";
    case TPhase::Read:
      return "stopped in the read-back at " + Hex(seen.ReadBack().address, 5) + " after " +
             BlocksOf(seen.ReadBack()) +
             "; the image is written but not verified, the device "
             "waits in its bootloader: run the update again";
    default:
      break;
  }
  return "stopped after the read-back, before the run request; the device waits in its "
         "bootloader: run the update again";
}
}  // namespace

TDeviceRun UpdateOne(const TOptions& o, const TImageHeld& image, const std::string& port,
                     TTrace* trace, Terminal& term,
                     const std::function<void(const std::string&)>& followed) {
  const auto t0 = std::chrono::steady_clock::now();
  TDeviceRun run;
  run.port = port;
  TCountingObserver* counted = nullptr;
  const TSession* seen = nullptr;  // the session, once made
  bool ranAtEnd = false;           // the run request went out at the end
  auto done = [&](int status, TResult r) {
    run.status = status;
    run.result = std::move(r);
    MarkStop(run.result);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    run.retried = counted->Retried();
    run.warnings = counted->Warnings();
    run.versions = seen->Versions();
    run.figures = seen->Figures();
    run.usb = seen->DeviceIdentity();
    TellTraceFault(trace, term, &run.warnings);
    run.beforeBoot = status != kExitOk && !counted->BootAnswered();
    if (counted->BootAnswered()) run.leftRunning = ranAtEnd;
    counted->Summary(Outcome(status, run.result), run.seconds);
    return run;
  };
  TCountingObserver observer(term, PortShown(port));
  observer.OnFollow(followed);
  counted = &observer;
  TSession session(observer);
  seen = &session;
  observer.Attach(&session);
  session.SetTrace(trace);
  session.SetCancelFlag(&gInterrupted);
  session.SetPortRoots(o.devRoot, o.sysRoot);
  // One count of attempts for the handshake and the sequence: --retries N is N more of either.
  const int attempts = std::clamp(o.retries, 0, kMaxRetries) + 1;  // the options cap it
  int attempt = 1;
  auto again = [&] {
    ++attempt;
    term.Line("Attempt " + std::to_string(attempt) + " of " + std::to_string(attempts));
  };
  for (TResult link;;) {
    const int failed = Connect(session, port, term, &link);
    if (failed == kExitOk) break;
    if (attempt >= attempts || !HandshakeAgain(link) || gInterrupted) return done(failed, link);
    again();
  }

  for (;;) {
    const TSession::TRun r = session.RunUpdate(TImage{image.path, image.bytes},
                                               [&](const TResult&) { return attempt < attempts; });
    if (r.result.Ok()) {
      term.Line("Closed");
      ranAtEnd = true;
      // Its own bound, after the attempts: the image is in the device, so no attempt repeats it.
      if (!o.runCheck) return done(kExitOk, r.result);
      TResult running = CheckRunning(session, term, "update");
      return done(ExitFor(running, TCommandKind::Update), running);
    }
    if (r.retry) {
      again();
      continue;
    }
    session.CloseLink();  // a failed protection check leaves the link up
    if (r.result.reason == TReason::Cancelled)
      term.Reason(StopWords() + ": " + StoppedUpdate(observer));
    else
      term.Reason(Say(r.result));
    return done(ExitFor(r.result, TCommandKind::Update), r.result);
  }
}

std::string Seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", s);
  return text;
}

bool HoldImage(const TOptions& o, TImageHeld& image, Terminal& term) {
  if (TResult r = CheckImage(o.file); !r.Ok()) {
    term.Reason(Say(r));
    return false;
  }
  plat::TOpened f = plat::OpenFile(o.file, plat::TOpenMode::Read);
  if (!f.file) {
    term.Reason("the firmware file " + f.reason);
    return false;
  }
  auto bytes = std::make_shared<std::vector<uint8_t>>();
  uint8_t piece[4096];
  size_t n;
  // The checks capped its size at region 0; a file that grows meanwhile is not read past it.
  while ((n = std::fread(piece, 1, sizeof piece, f.file)) > 0 && bytes->size() <= kMaxImageBytes)
    bytes->insert(bytes->end(), piece, piece + n);
  const bool failed = std::ferror(f.file) != 0;
  std::fclose(f.file);
  if (failed || bytes->empty() || bytes->size() > kMaxImageBytes) {
    term.Reason("the firmware file " + o.file +
                (failed ? " could not be read to its end: check the disk"
                        : " changed while it was read: give an image that stays as it is"));
    return false;
  }
  plat::TSha256 digest{};
  if (!plat::Sha256(bytes->data(), bytes->size(), digest)) {
    term.Reason("the system's SHA-256 cannot be used: the image's hash cannot be checked");
    return false;
  }
  image.path = o.file;
  image.sha256 = plat::HexDigits(digest);
  image.bytes = std::move(bytes);
  if (!o.expectSha256.empty()) {
    plat::TSha256 want{};
    plat::ParseSha256(o.expectSha256, want);  // the options took 64 hex digits only
    if (want != digest) {
      term.Reason("the firmware file " + o.file + " has the SHA-256 " + image.sha256 +
                  ", not the expected " + plat::HexDigits(want) +
                  ": no device was touched; check that it is the image meant for this line");
      return false;
    }
  }
  return true;
}

namespace {

// The table at the end of an update of several devices, on stdout.
void Summary(const std::vector<TDeviceRun>& runs) {
  size_t width = 4;
  for (const TDeviceRun& r : runs) width = std::max(width, r.port.size());
  std::printf("\n%-*s  %-6s  %7s  %s\n", static_cast<int>(width), "port", "result", "seconds",
              "reason");
  for (const TDeviceRun& r : runs) {
    const bool stopped = r.result.reason == TReason::Cancelled;
    std::printf("%-*s  %-6s  %7s  ", static_cast<int>(width), r.port.c_str(),
                r.status == kExitOk ? "ok"
                : stopped           ? "stopped"
                                    : "FAILED",
                Seconds(r.seconds).c_str());
    Print(stdout, (r.status == kExitOk ? std::string() : Say(r.result)) + "\n");
  }
  std::fflush(stdout);
}

bool OpenRecord(const TOptions& o, const std::vector<std::string>& traces,
                std::unique_ptr<TRecord>& record, Terminal& term) {
  if (o.record.empty()) return true;
  if (SameName(o.record, o.file)) {
    term.Reason("the record file " + o.record +
                " is the firmware file: give --record a name of its own");
    return false;
  }
  for (const std::string& t : traces)
    if (SameName(o.record, t)) {
      term.Reason("the record file " + o.record + " is a trace file: give each a name of its own");
      return false;
    }
  record = TRecord::Open(o.record, term);
  return record != nullptr;
}
}  // namespace

bool OpenRecordFile(const TOptions& o, std::unique_ptr<TRecord>& record, Terminal& term) {
  return OpenRecord(o, {}, record, term);
}

int UpdateCommand(const TOptions& o) {
  Terminal term;
  if (!PortsDistinct(o.ports, term)) return kExitUsage;
  TImageHeld image;
  if (!HoldImage(o, image, term)) return kExitImage;
  // What all the devices at once need is counted before the first is touched.
  if (std::string why;
      !TBudget().Fits(static_cast<int>(o.ports.size()), !o.trace.empty(), !o.record.empty(), why)) {
    term.Reason(why + " or update fewer at once");
    return kExitImage;
  }
  // Every trace is looked at and created before the first device is touched.
  const bool several = o.ports.size() > 1;
  std::vector<std::string> tracePaths;
  if (!o.trace.empty())
    for (const std::string& port : o.ports) tracePaths.push_back(TracePath(o.trace, port, several));
  if (!TracesUsable(tracePaths, {{o.file, "the firmware file"}}, term)) return kExitImage;
  std::unique_ptr<TRecord> record;
  if (!OpenRecord(o, tracePaths, record, term)) return kExitImage;
  std::vector<std::unique_ptr<TTrace>> traces(o.ports.size());
  for (size_t i = 0; i < tracePaths.size(); ++i)
    if (!OpenTrace(tracePaths[i], traces[i], term)) return kExitImage;
  bool recordFailed = false;
  auto recorded = [&](TDeviceRun run, Terminal& t) {
    if (record && !record->Write(RecordOf(o, "update", run.port, run.usb, image, run), t))
      recordFailed = true;
    return run;
  };
  if (!several) {
    const TDeviceRun run =
        recorded(UpdateOne(o, image, o.ports.front(), traces.front().get(), term), term);
    return recordFailed && run.status == kExitOk ? kExitImage : run.status;
  }

  // Several devices: one session each, all at once; one that fails holds up no other.
  std::vector<TDeviceRun> runs(o.ports.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < o.ports.size(); ++i)
    threads.emplace_back([&, i] {
      Terminal own("[" + o.ports[i] + "] ");
      runs[i] = recorded(UpdateOne(o, image, o.ports[i], traces[i].get(), own), own);
    });
  for (std::thread& t : threads) t.join();
  Summary(runs);
  if (gInterrupted) return kExitInterrupted;
  for (const TDeviceRun& r : runs)
    if (r.status != kExitOk) return kExitSomeFailed;
  return record && record->Failed() ? kExitImage : kExitOk;
}

namespace {
int VerifyOne(const TOptions& o, const TImageHeld& image, TTrace* trace, Terminal& term,
              TCountingObserver& observer, TDeviceRun& run) {
  run.retried = 0;
  TSession session(observer);
  struct TTold {  // on every way out, the link closed first
    TCountingObserver& observer;
    const TSession& session;
    TTrace* trace;
    Terminal& term;
    TDeviceRun& run;
    ~TTold() {
      if (observer.BootAnswered()) run.leftRunning = run.leftRunning.value_or(false);
      run.warnings = observer.Warnings();
      run.versions = session.Versions();
      run.figures = session.Figures();
      run.usb = session.DeviceIdentity();
      TellTraceFault(trace, term, &run.warnings);
    }
  } told{observer, session, trace, term, run};
  observer.Attach(&session);
  session.SetTrace(trace);
  session.SetCancelFlag(&gInterrupted);
  session.SetPortRoots(o.devRoot, o.sysRoot);
  TResult& result = run.result;
  if (int failed = Connect(session, o.ports.front(), term, &result); failed != kExitOk)
    return failed;
  result = session.Verify(TImage{image.path, image.bytes});
  run.retried = observer.Retried();
  // Left as found: a device that ran its firmware before gets the run request back, whatever the
  // comparison found (it ran that firmware); one found in its bootloader stays there.
  const bool restart = session.Versions().application && result.reason != TReason::Cancelled;
  if (restart && session.RunRequest().Ok()) {
    plat::Sleep(kRunBeforeCloseMs);  // lets the worker send it before the close
    run.leftRunning = true;
  }
  session.CloseLink();
  if (result.Ok()) term.Line("Closed");
  if (run.leftRunning && o.runCheck) {
    // Said either way; it decides the outcome only where the comparison found nothing wrong.
    const TResult running = CheckRunning(session, term, "verify", result.Ok());
    if (running.reason == TReason::Cancelled || (result.Ok() && !running.Ok())) {
      result = running;
      result.command = "verify";
      return ExitFor(result, TCommandKind::Update);
    }
  }
  if (result.Ok()) return kExitOk;
  if (result.reason == TReason::Cancelled) {
    term.Reason(StopWords() + ": nothing was written; the link is closed");
    return kExitInterrupted;
  }
  if (result.reason == TReason::CompareFailed && result.offset >= 0)
    term.Reason(
        Say(result) + "; " +
        ApplicationBeforeAfter(session.Versions(), run.leftRunning.value_or(false), o.runCheck));
  else
    term.Reason(Say(result));
  return ExitFor(result, TCommandKind::Update);
}
}  // namespace

int VerifyCommand(const TOptions& o) {
  Terminal term;
  TImageHeld image;
  if (!HoldImage(o, image, term)) return kExitImage;
  std::unique_ptr<TTrace> trace;
  if (!OpenOwnTrace(o.trace, {{o.file, "the firmware file"}}, trace, term)) return kExitImage;
  std::unique_ptr<TRecord> record;
  if (!OpenRecord(o, o.trace.empty() ? std::vector<std::string>{} : std::vector{o.trace}, record,
                  term))
    return kExitImage;
  const auto t0 = std::chrono::steady_clock::now();
  TDeviceRun run;
  run.port = o.ports.front();
  TCountingObserver observer(term, PortShown(run.port));
  run.status = VerifyOne(o, image, trace.get(), term, observer, run);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  MarkStop(run.result);
  observer.Summary(Outcome(run.status, run.result), run.seconds);
  if (record && !record->Write(RecordOf(o, "verify", run.port, run.usb, image, run), term) &&
      run.status == kExitOk)
    return kExitImage;
  return run.status;
}

int JobCommand(const TOptions& o) {
  Terminal term;
  TJobRequest job;
  job.kind = o.job;
  const TJobKindRow& row = JobKindRow(job.kind);
  job.target = row.takesRegion ? o.target : kEraseTarget;
  job.region = row.takesRegion ? o.region : 0;
  job.file = o.file;
  // The options took only regions the target has.
  const TRegion* r = row.takesRegion ? FindRegion(job.target, job.region) : nullptr;
  if (TResult check = CheckJobFile(job); !check.Ok()) {
    term.Reason(Say(check));
    return kExitImage;
  }

  std::vector<TOwnFile> own;
  if (row.file != TJobFile::None) own.push_back({job.file, "the job's file"});
  std::unique_ptr<TTrace> trace;
  if (!OpenOwnTrace(o.trace, own, trace, term)) return kExitImage;
  const TTraceFaultAtEnd traceTold(trace, term);
  const auto t0 = std::chrono::steady_clock::now();
  TCliObserver observer(term, PortShown(o.ports.front()));
  // A job without a range (the erase) shows no bar.
  observer.SetJobName(std::string(row.noun), row.takesRegion);
  TResult result;
  // Every way out ends with the device's summary line.
  auto finish = [&](int status) {
    observer.Summary(Outcome(status, result),
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    return status;
  };
  TSession session(observer);
  session.SetTrace(trace.get());
  session.SetCancelFlag(&gInterrupted);
  session.SetPortRoots(o.devRoot, o.sysRoot);
  if (int failed = Connect(session, o.ports.front(), term, &result); failed != kExitOk)
    return finish(failed);

  result = session.CheckProtection();
  if (result.Ok()) result = session.StartJob(job);
  if (!result.Ok()) {
    session.CloseLink();
    if (result.reason == TReason::Protected) result.job = job.kind;
    term.Reason(Say(result));
    return finish(ExitFor(result, TCommandKind::Job));
  }

  const std::string where = r ? " target " + std::to_string(job.target) + " region " +
                                    std::to_string(job.region) + " (" + Hex(r->first, 5) + " to " +
                                    Hex(r->last, 5) + ")"
                              : std::string();
  switch (job.kind) {
    case TJobKind::Read:
      term.Line("Reading" + where + " into " + job.file);
      break;
    case TJobKind::Write:
      term.Line("Writing" + where + " from " + job.file);
      break;
    case TJobKind::Erase:
      term.Line("Erasing target " + std::to_string(job.target) + "...");
      break;
  }
  result = session.FollowJob();
  session.CloseLink();
  if (result.reason == TReason::Cancelled) {
    term.Reason(StopWords() + ": " + result.Text());
    return finish(kExitInterrupted);
  }
  if (!result.Ok()) {
    term.Reason(Say(result));
    return finish(ExitFor(result, TCommandKind::Job));
  }
  switch (job.kind) {
    case TJobKind::Read:
      term.Result("Read done: " + Blocks(result.blocks) + " (" + std::to_string(SizeOf(job.file)) +
                  " bytes) in " + job.file);
      break;
    case TJobKind::Write:
      term.Result("Write done: " + Blocks(result.blocks) + " acknowledged by the device");
      break;
    case TJobKind::Erase:
      term.Result("Erase done: acknowledged by the device");
      break;
  }
  term.Line("Closed");
  return finish(kExitOk);
}

int VersionCommand() {
  std::printf("qxflash %s (git %s)\n", QX_VERSION, QX_GIT_REVISION);
  return kExitOk;
}

int RunCommand(const TOptions& o) {
  switch (o.command) {
    case TCommand::Help:
      Print(stdout, Usage(o.helpFor));
      return kExitOk;
    case TCommand::Version:
      return VersionCommand();
    case TCommand::List:
      return ListCommand(o);
    case TCommand::Update:
      return UpdateCommand(o);
    case TCommand::Verify:
      return VerifyCommand(o);
    case TCommand::Watch:
      return WatchCommand(o);
    case TCommand::Job:
      return JobCommand(o);
    case TCommand::Report:
      return ReportCommand(o);
  }
  return kExitUsage;
}

int Execute(const std::vector<std::string>& args) {
  TOptions o;
  std::string error;
  if (!ParseOptions(args, o, error)) {
    if (args.empty()) {
      Print(stderr, Usage());
    } else {
      // One line, as every failure: the usage would bury it. The command's own usage where the
      // complaint is about one.
      const std::string help =
          o.helpFor.empty() ? "qxflash --help" : "qxflash " + o.helpFor + " --help";
      Print(stderr, "qxflash: " + error + "; see " + help + "\n");
    }
    return kExitUsage;
  }
  SetVerbosity(o.verbosity);
  CatchStops();
  return Finish(RunCommand(o));
}
