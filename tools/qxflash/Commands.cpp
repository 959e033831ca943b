#include "Commands.h"

#include <cstdio>
#include <filesystem>

#include "CliObserver.h"
#include "Exit.h"
#include "ImageCheck.h"
#include "PortProbe.h"
#include "Session.h"
#include "Terminal.h"
#include "arm_usb.h"

namespace {
// One line for a failure; a port that is not there points at the list.
std::string Say(const TResult& r) {
  std::string text = r.Text();
  if (r.reason == TReason::PortNoSuchPort) text += " (qxflash list shows the ports)";
  return text;
}

// The handshake and the link. kExitOk with the link up, or the status with its reason said.
int Connect(TSession& session, const std::string& port, Terminal& term) {
  const TResult r = session.Connect(port);
  if (!r.Ok()) {
    session.CloseLink();  // a worker whose port did not open
    term.Reason(Say(r));
    return ExitFor(r, TCommandKind::Update);
  }
  term.Line("Initialized");
  if (gInterrupted) {
    session.CloseLink();
    term.Reason("interrupted: nothing was sent to the device's memory");
    return kExitInterrupted;
  }
  return kExitOk;
}

uintmax_t SizeOf(const std::string& path) {
  std::error_code ec;
  const uintmax_t n = std::filesystem::file_size(path, ec);
  return ec ? 0 : n;
}

std::string Blocks(int n) { return std::to_string(n) + (n == 1 ? " block" : " blocks"); }
}  // namespace

int UpdateCommand(const TOptions& o) {
  Terminal term;
  const std::string& image = o.file;
  if (TResult r = CheckImage(image); !r.Ok()) {
    term.Reason(Say(r));
    return kExitImage;
  }
  TCliObserver observer(term);
  TSession session(observer);
  if (int failed = Connect(session, o.ports.front(), term); failed != kExitOk) return failed;

  const int attempts = o.retries + 1;
  for (int attempt = 1;; ++attempt) {
    if (attempt > 1)
      term.Line("Attempt " + std::to_string(attempt) + " of " + std::to_string(attempts));
    const TSession::TRun run =
        session.RunUpdate(image, [&](const TResult&) { return attempt < attempts; });
    if (run.result.Ok()) {
      term.Line("Closed");
      return kExitOk;
    }
    if (run.retry) continue;
    session.CloseLink();  // a failed protection check leaves the link up
    if (run.result.reason == TReason::Cancelled)
      term.Reason("interrupted: the running job was stopped and the link closed");
    else
      term.Reason(Say(run.result));
    return ExitFor(run.result, TCommandKind::Update);
  }
}

int JobCommand(const TOptions& o) {
  Terminal term;
  TJobSpec job;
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

  TCliObserver observer(term);
  observer.SetJobName(job.kind == TJobKind::Read    ? "read"
                      : job.kind == TJobKind::Write ? "write"
                                                    : "");
  TSession session(observer);
  if (int failed = Connect(session, o.ports.front(), term); failed != kExitOk) return failed;

  const std::string noun = job.kind == TJobKind::Read    ? "read"
                           : job.kind == TJobKind::Write ? "write"
                                                         : "erase";
  TResult result = session.CheckProtection();
  if (result.Ok()) result = session.StartJob(job);
  if (!result.Ok()) {
    session.CloseLink();
    if (result.reason == TReason::Protected)
      term.Reason("the device's protection word (" + Hex(static_cast<uint32_t>(result.word), 8) +
                  ") does not allow the " + noun + ": the device is protected");
    else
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
  std::printf("qxflash 1.005\n");
  return kExitOk;
}
