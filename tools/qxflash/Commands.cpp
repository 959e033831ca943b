#include "Commands.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "CliObserver.h"
#include "Exit.h"
#include "Files.h"
#include "ImageCheck.h"
#include "JobKinds.h"
#include "MemoryMap.h"
#include "PortProbe.h"
#include "QxVersion.h"
#include "Session.h"
#include "Terminal.h"
#include "Trace.h"

namespace {
// One line for a failure; a port that is not there points at the list.
std::string Say(const TResult& r) {
  std::string text = r.Text();
  if (r.reason == TReason::PortNoSuchPort) text += " (qxflash list shows the ports)";
  return text;
}

// The handshake and the link. kExitOk with the link up, or the status with its reason said (and
// kept in why when asked for).
int Connect(TSession& session, const std::string& port, Terminal& term, TResult* why = nullptr) {
  TResult r = session.Connect(port);
  if (r.Ok()) {
    term.Line("Initialized");
    if (!gInterrupted) return kExitOk;
    r = TResult::Fail(TReason::Cancelled);
  }
  session.CloseLink();  // also a worker whose port did not open
  term.Reason(r.reason == TReason::Cancelled
                  ? std::string("interrupted: nothing was sent to the device's memory")
                  : Say(r));
  if (why) *why = r;
  return ExitFor(r, TCommandKind::Update);
}

uintmax_t SizeOf(const std::string& path) {
  std::error_code ec;
  const uintmax_t n = std::filesystem::file_size(plat::PathOf(path), ec);
  return ec ? 0 : n;
}

std::string Blocks(int n) { return std::to_string(n) + (n == 1 ? " block" : " blocks"); }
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

bool SameName(const std::string& a, const std::string& b) {
  return plat::SameFile(a, b) || Resolved(a) == Resolved(b);
}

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

struct TDeviceRun {
  std::string port;
  TResult result;
  int status = kExitOk;
  double seconds = 0;
};

// The whole update of one device on a session of its own, with its trace already open.
TDeviceRun UpdateOne(const TOptions& o, const std::string& port, TTrace* trace, Terminal& term) {
  const auto t0 = std::chrono::steady_clock::now();
  TDeviceRun run;
  run.port = port;
  auto done = [&](int status, TResult r) {
    run.status = status;
    run.result = std::move(r);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return run;
  };
  TCliObserver observer(term);
  TSession session(observer);
  session.SetTrace(trace);
  session.SetCancelFlag(&gInterrupted);
  TResult link;
  if (int failed = Connect(session, port, term, &link); failed != kExitOk)
    return done(failed, link);

  const int attempts = std::clamp(o.retries, 0, kMaxRetries) + 1;  // the options cap it
  for (int attempt = 1;; ++attempt) {
    if (attempt > 1)
      term.Line("Attempt " + std::to_string(attempt) + " of " + std::to_string(attempts));
    const TSession::TRun r =
        session.RunUpdate(o.file, [&](const TResult&) { return attempt < attempts; });
    if (r.result.Ok()) {
      term.Line("Closed");
      return done(kExitOk, r.result);
    }
    if (r.retry) continue;
    session.CloseLink();  // a failed protection check leaves the link up
    if (r.result.reason == TReason::Cancelled)
      term.Reason("interrupted: the running job was stopped and the link closed");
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

// The table at the end of an update of several devices, on stdout.
void Summary(const std::vector<TDeviceRun>& runs) {
  size_t width = 4;
  for (const TDeviceRun& r : runs) width = std::max(width, r.port.size());
  std::printf("\n%-*s  %-6s  %7s  %s\n", static_cast<int>(width), "port", "result", "seconds",
              "reason");
  for (const TDeviceRun& r : runs) {
    std::printf("%-*s  %-6s  %7s  ", static_cast<int>(width), r.port.c_str(),
                r.status == kExitOk ? "ok" : "FAILED", Seconds(r.seconds).c_str());
    Print(stdout, (r.status == kExitOk ? std::string() : Say(r.result)) + "\n");
  }
  std::fflush(stdout);
}
}  // namespace

int UpdateCommand(const TOptions& o) {
  Terminal term;
  if (TResult r = CheckImage(o.file); !r.Ok()) {
    term.Reason(Say(r));
    return kExitImage;
  }
  // Every trace is looked at and created before the first device is touched.
  const bool several = o.ports.size() > 1;
  std::vector<std::string> tracePaths;
  if (!o.trace.empty())
    for (const std::string& port : o.ports) tracePaths.push_back(TracePath(o.trace, port, several));
  if (!TracesUsable(tracePaths, {{o.file, "the firmware file"}}, term)) return kExitImage;
  std::vector<std::unique_ptr<TTrace>> traces(o.ports.size());
  for (size_t i = 0; i < tracePaths.size(); ++i)
    if (!OpenTrace(tracePaths[i], traces[i], term)) return kExitImage;
  if (!several) return UpdateOne(o, o.ports.front(), traces.front().get(), term).status;

  // Several devices: one session each, all at once; one that fails holds up no other.
  std::vector<TDeviceRun> runs(o.ports.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < o.ports.size(); ++i)
    threads.emplace_back([&, i] {
      Terminal own("[" + o.ports[i] + "] ", false);
      runs[i] = UpdateOne(o, o.ports[i], traces[i].get(), own);
    });
  for (std::thread& t : threads) t.join();
  Summary(runs);
  if (gInterrupted) return kExitInterrupted;
  for (const TDeviceRun& r : runs)
    if (r.status != kExitOk) return kExitSomeFailed;
  return kExitOk;
}

int VerifyCommand(const TOptions& o) {
  Terminal term;
  if (TResult r = CheckImage(o.file); !r.Ok()) {
    term.Reason(Say(r));
    return kExitImage;
  }
  std::unique_ptr<TTrace> trace;
  if (!OpenOwnTrace(o.trace, {{o.file, "the firmware file"}}, trace, term)) return kExitImage;
  TCliObserver observer(term);
  TSession session(observer);
  session.SetTrace(trace.get());
  session.SetCancelFlag(&gInterrupted);
  if (int failed = Connect(session, o.ports.front(), term); failed != kExitOk) return failed;
  const TResult r = session.Verify(o.file);
  session.CloseLink();
  if (r.Ok()) {
    term.Line("Closed");
    return kExitOk;
  }
  if (r.reason == TReason::Cancelled) {
    term.Reason("interrupted: nothing was written; the link is closed");
    return kExitInterrupted;
  }
  term.Reason(Say(r));
  return ExitFor(r, TCommandKind::Update);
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
  TCliObserver observer(term);
  // A job without a range (the erase) shows no bar.
  observer.SetJobName(row.takesRegion ? std::string(row.noun) : std::string());
  TSession session(observer);
  session.SetTrace(trace.get());
  session.SetCancelFlag(&gInterrupted);
  if (int failed = Connect(session, o.ports.front(), term); failed != kExitOk) return failed;

  TResult result = session.CheckProtection();
  if (result.Ok()) result = session.StartJob(job);
  if (!result.Ok()) {
    session.CloseLink();
    if (result.reason == TReason::Protected) result.job = job.kind;
    term.Reason(Say(result));
    return ExitFor(result, TCommandKind::Job);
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
    term.Reason("interrupted: " + result.Text());
    return kExitInterrupted;
  }
  if (!result.Ok()) {
    term.Reason(Say(result));
    return ExitFor(result, TCommandKind::Job);
  }
  switch (job.kind) {
    case TJobKind::Read:
      term.Line("Read done: " + Blocks(result.blocks) + " (" + std::to_string(SizeOf(job.file)) +
                " bytes) in " + job.file);
      break;
    case TJobKind::Write:
      term.Line("Write done: " + Blocks(result.blocks) + " acknowledged by the device");
      break;
    case TJobKind::Erase:
      term.Line("Erase done: acknowledged by the device");
      break;
  }
  term.Line("Closed");
  return kExitOk;
}

int ListCommand() {
  for (const std::string& p : ListComPorts()) std::printf("%s\n", p.c_str());
  return kExitOk;
}

int VersionCommand() {
  std::printf("qxflash %s (git %s)\n", QX_VERSION, QX_GIT_REVISION);
  return kExitOk;
}
