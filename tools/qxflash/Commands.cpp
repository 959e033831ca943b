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
#include "ImageCheck.h"
#include "PortProbe.h"
#include "QxVersion.h"
#include "Session.h"
#include "Terminal.h"
#include "Trace.h"
#include "arm_usb.h"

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
  const uintmax_t n = std::filesystem::file_size(path, ec);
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
  const std::filesystem::path p(trace);
  return (p.parent_path() / (p.stem().string() + "-" + tag + p.extension().string())).string();
}

// Opens the trace a command asked for; false with the reason said when it cannot.
bool OpenTrace(const std::string& path, std::unique_ptr<TTrace>& trace, Terminal& term) {
  if (path.empty()) return true;
  std::string error;
  trace = TTrace::Create(path, error);
  if (!trace) term.Reason(error);
  return trace != nullptr;
}

struct TDeviceRun {
  std::string port;
  TResult result;
  int status = kExitOk;
  double seconds = 0;
};

// The whole update of one device on a session of its own.
TDeviceRun UpdateOne(const TOptions& o, const std::string& port, Terminal& term, bool several) {
  const auto t0 = std::chrono::steady_clock::now();
  TDeviceRun run;
  run.port = port;
  auto done = [&](int status, TResult r) {
    run.status = status;
    run.result = std::move(r);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return run;
  };
  std::unique_ptr<TTrace> trace;
  if (!OpenTrace(o.trace.empty() ? "" : TracePath(o.trace, port, several), trace, term))
    return done(kExitImage, TResult::Fail(TReason::FileUnusable, "cannot create the trace file"));
  TCliObserver observer(term);
  TSession session(observer);
  session.SetTrace(trace.get());
  session.SetCancelFlag(&gInterrupted);
  TResult link;
  if (int failed = Connect(session, port, term, &link); failed != kExitOk)
    return done(failed, link);

  const int attempts = o.retries + 1;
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
  for (const TDeviceRun& r : runs)
    std::printf("%-*s  %-6s  %7s  %s\n", static_cast<int>(width), r.port.c_str(),
                r.status == kExitOk ? "ok" : "FAILED", Seconds(r.seconds).c_str(),
                r.status == kExitOk ? "" : Say(r.result).c_str());
  std::fflush(stdout);
}
}  // namespace

int UpdateCommand(const TOptions& o) {
  Terminal term;
  if (TResult r = CheckImage(o.file); !r.Ok()) {
    term.Reason(Say(r));
    return kExitImage;
  }
  if (o.ports.size() == 1) return UpdateOne(o, o.ports.front(), term, false).status;

  // Several devices: one session each, all at once; one that fails holds up no other.
  std::vector<TDeviceRun> runs(o.ports.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < o.ports.size(); ++i)
    threads.emplace_back([&, i] {
      Terminal own("[" + o.ports[i] + "] ", false);
      runs[i] = UpdateOne(o, o.ports[i], own, true);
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
  if (!OpenTrace(o.trace, trace, term)) return kExitImage;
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
  job.kind = o.command == TCommand::Read    ? TJobKind::Read
             : o.command == TCommand::Write ? TJobKind::Write
                                            : TJobKind::Erase;
  job.target = o.target;
  job.region = o.region;
  job.file = o.file;
  const TRegion* r = job.kind == TJobKind::Erase
                         ? nullptr
                         : FindRegion(job.target, static_cast<uint8_t>(job.region));
  if (job.kind != TJobKind::Erase && (job.region > 255 || !r)) {
    std::fprintf(stderr,
                 "qxflash: target %d has no region %d (target 0: regions 0 to 2; target 1: "
                 "regions 0 and 1)\n",
                 job.target, job.region);
    return kExitUsage;
  }
  if (TResult check = CheckJobFile(job); !check.Ok()) {
    term.Reason(Say(check));
    return kExitImage;
  }

  std::unique_ptr<TTrace> trace;
  if (!OpenTrace(o.trace, trace, term)) return kExitImage;
  TCliObserver observer(term);
  observer.SetJobName(job.kind == TJobKind::Read    ? "read"
                      : job.kind == TJobKind::Write ? "write"
                                                    : "");
  TSession session(observer);
  session.SetTrace(trace.get());
  session.SetCancelFlag(&gInterrupted);
  if (int failed = Connect(session, o.ports.front(), term); failed != kExitOk) return failed;

  const std::string noun = job.kind == TJobKind::Read    ? "read"
                           : job.kind == TJobKind::Write ? "write"
                                                         : "erase";
  TResult result = session.CheckProtection();
  if (result.Ok()) result = session.StartJob(job);
  if (!result.Ok()) {
    session.CloseLink();
    if (result.reason == TReason::Protected) result.job = noun;
    term.Reason(Say(result));
    return ExitFor(result, TCommandKind::Job);
  }

  if (job.kind == TJobKind::Erase)
    term.Line("Erasing target 1...");
  else
    term.Line(std::string(job.kind == TJobKind::Read ? "Reading" : "Writing") + " target " +
              std::to_string(job.target) + " region " + std::to_string(job.region) + " (" +
              Hex(r->first, 5) + " to " + Hex(r->last, 5) +
              (job.kind == TJobKind::Read ? ") into " : ") from ") + job.file);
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
  if (job.kind == TJobKind::Read)
    term.Line("Read done: " + Blocks(result.blocks) + " (" + std::to_string(SizeOf(job.file)) +
              " bytes) in " + job.file);
  else if (job.kind == TJobKind::Write)
    term.Line("Write done: " + Blocks(result.blocks) + " acknowledged by the device");
  else
    term.Line("Erase done: acknowledged by the device");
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
