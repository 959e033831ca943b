// qxflash verify: the device's firmware region compared with the image; nothing written, the
// device left running or in its bootloader as it was found.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "CommandParts.h"
#include "CommandTable.h"
#include "DeviceRun.h"
#include "Exit.h"
#include "Handshake.h"
#include "Record.h"
#include "Session.h"
#include "Stop.h"
#include "Terminal.h"
#include "Trace.h"
#include "UpdateSequence.h"
#include "system/Sleep.h"

namespace {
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

int VerifyOne(const TOptions& o, const TImage& image, TTrace* trace, Terminal& term,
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
  TResult& result = run.result;
  if (int failed = Connect(session, o.ports.front(), term, &result); failed != kExitOk)
    return failed;
  result = session.Verify(image);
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

int VerifyCommand(const TOptions& o) {
  Terminal term;
  TImage image;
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

constexpr TExitLine kVerifyExits[] = {
    {0, "the device holds the image"},
    kExitLineUsage,
    kExitLineImageFiles,
    kExitLinePort,
    kExitLineNoBootloader,
    kExitLineProtected,
    {6, "the device does not hold the image (the first differing offset is named)"},
    {9,
     "the device holds the image, but does not start it again (wrong image for this hardware, "
     "or the device needs a power cycle)"},
    kExitLineStopped,
};
}  // namespace

const TCommandRow kVerifyCommand{
    "verify",
    TCommand::Verify,
    takes::kFile | takes::kPort | takes::kTrace | takes::kRecord | takes::kResults | takes::kRoots |
        takes::kRunCheck | takes::kForce | takes::kLoud,
    "FIRMWARE --port PORT [--no-run-check] [--force]",
    "read region 0 back over FIRMWARE's length and compare; nothing is written; a device found "
    "running its firmware is started again and asked (as update), one found in its bootloader "
    "stays there; a device that holds other firmware is told with its application's version "
    "before and after",
    kVerifyExits,
    VerifyCommand};
