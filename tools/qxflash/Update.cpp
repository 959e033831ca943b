// qxflash update: one device or several at once, each on a session of its own, with its trace,
// its record line and, with several, the summary table.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "Budget.h"
#include "CommandParts.h"
#include "CommandTable.h"
#include "DeviceRun.h"
#include "Exit.h"
#include "MemoryMap.h"
#include "Record.h"
#include "Session.h"
#include "Stop.h"
#include "Terminal.h"
#include "Trace.h"
#include "UpdateSequence.h"
#include "files/Files.h"

namespace {
// A handshake worth another attempt: the device did not answer, or the link's port did not
// open in time. A port that is missing, busy or not allowed stays so; a device that did not come
// back after the boot order may now be another device under its name.
bool HandshakeAgain(const TResult& r) {
  return r.reason == TReason::NoBootloader || r.reason == TReason::LinkNotOpen ||
         r.reason == TReason::LinkSlow;
}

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

TDeviceRun UpdateOne(const TOptions& o, const TImage& image, const std::string& port, TTrace* trace,
                     Terminal& term, const std::function<void(const std::string&)>& followed) {
  const auto t0 = std::chrono::steady_clock::now();
  TDeviceRun run;
  run.port = port;
  TCountingObserver* counted = nullptr;
  const TSession* seen = nullptr;  // the session, once made
  bool ranAtEnd = false;           // the run request went out at the end
  TRunFigures earlier;  // the handshakes tried again: each Connect starts the figures anew
  auto done = [&](int status, TResult r) {
    run.status = status;
    run.result = std::move(r);
    MarkStop(run.result);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    run.retried = counted->Retried();
    run.warnings = counted->Warnings();
    run.versions = seen->Versions();
    run.figures = earlier;
    run.figures += seen->Figures();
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
  // One count of attempts for the handshake and the sequence: --retries N is N more of either.
  const int attempts = std::clamp(o.retries, 0, kMaxRetries) + 1;  // the options cap it
  int attempt = 1;
  auto again = [&] {
    ++attempt;
    term.Line("Attempt " + std::to_string(attempt) + " of " + std::to_string(attempts));
  };
  for (TResult link;;) {
    // Each attempt after the first is the run's device, wherever it was last seen.
    const int failed = Connect(session, port, term, &link, attempt > 1);
    if (failed == kExitOk) break;
    if (attempt >= attempts || !HandshakeAgain(link) || gInterrupted) return done(failed, link);
    earlier += session.Figures();
    again();
  }

  for (;;) {
    const TSession::TRun r =
        session.RunUpdate(image, [&](const TResult&) { return attempt < attempts; });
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

// The table at the end of an update of several devices, on stdout.
void Summary(const std::vector<TDeviceRun>& runs) {
  size_t width = 4;
  for (const TDeviceRun& r : runs) width = std::max(width, r.port.size());
  // With the record's lines on stdout the table is for people, beside the log.
  std::FILE* out = LogStream();
  std::fprintf(out, "\n%-*s  %-6s  %7s  %s\n", static_cast<int>(width), "port", "result", "seconds",
               "reason");
  for (const TDeviceRun& r : runs) {
    const bool stopped = r.result.reason == TReason::Cancelled;
    std::fprintf(out, "%-*s  %-6s  %7s  ", static_cast<int>(width), r.port.c_str(),
                 r.status == kExitOk ? "ok"
                 : stopped           ? "stopped"
                                     : "FAILED",
                 Seconds(r.seconds).c_str());
    Print(out, (r.status == kExitOk ? std::string() : Say(r.result)) + "\n");
  }
  std::fflush(out);
}

int UpdateCommand(const TOptions& o) {
  Terminal term;
  if (!PortsDistinct(o.ports, term)) return kExitUsage;
  TImage image;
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
  for (size_t i = 0; i < o.ports.size(); ++i) {
    try {
      threads.emplace_back([&, i] {
        Terminal own("[" + o.ports[i] + "] ");
        runs[i] = recorded(UpdateOne(o, image, o.ports[i], traces[i].get(), own), own);
      });
    } catch (const std::system_error& e) {
      // Only this device ends here; those started go on.
      Terminal own("[" + o.ports[i] + "] ");
      runs[i] = recorded(NoThreadRun(o.ports[i], e.code().message(), own), own);
    }
  }
  for (std::thread& t : threads) t.join();
  Summary(runs);
  if (gInterrupted) return kExitInterrupted;
  for (const TDeviceRun& r : runs)
    if (r.status != kExitOk) return kExitSomeFailed;
  return record && record->Failed() ? kExitImage : kExitOk;
}

constexpr TExitLine kUpdateExits[] = {
    {0, "written and verified, and the new firmware answers (every device with several --port)"},
    kExitLineUsage,
    kExitLineImageFiles,
    kExitLinePort,
    kExitLineNoBootloader,
    kExitLineProtected,
    {6, "the device does not hold the image: a block given up, or the read-back differs"},
    kExitLineSomeFailed,
    {9,
     "written and verified, but the device does not start the image (wrong image for this "
     "hardware, or the device needs a power cycle)"},
    kExitLineStopped,
};
}  // namespace

const TCommandRow kUpdateCommand{
    "update",
    TCommand::Update,
    takes::kFile | takes::kPort | takes::kPorts | takes::kRetries | takes::kTrace | takes::kRecord |
        takes::kResults | takes::kRoots | takes::kRunCheck | takes::kForce | takes::kLoud,
    "FIRMWARE --port PORT [--port PORT ...] [--retries N] [--no-run-check]"
    " [--force]",
    "bring the analyzer into its bootloader, write FIRMWARE (a .sim image) into it, read it "
    "back, compare, start the new firmware and ask it for its status until it answers (at most "
    "5 s; \"running: CAN-ANALYZER VER ...\"); with several --port, all devices at once, each "
    "line prefixed with its port, and a summary",
    kUpdateExits,
    UpdateCommand};
