// qxflash read, write and erase: the single jobs of the job table, one device each.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "CliObserver.h"
#include "CommandParts.h"
#include "CommandTable.h"
#include "DeviceRun.h"
#include "Exit.h"
#include "ImageCheck.h"
#include "JobKinds.h"
#include "MemoryMap.h"
#include "Record.h"
#include "Session.h"
#include "Stop.h"
#include "Terminal.h"
#include "Trace.h"
#include "files/Files.h"
#include "system/Sha256.h"

namespace {
// A failed query gives 0 instead of throwing, so the "Read done" line then shows 0 bytes and the
// job's own result still stands.
uintmax_t SizeOf(const std::string& path) {
  std::error_code ec;
  const uintmax_t n = std::filesystem::file_size(plat::PathOf(path), ec);
  return ec ? 0 : n;
}

// The job's file as the record names it: its path, size and SHA-256 at the job's end (the file
// read into, or the file written); nothing for the erase, or a file that cannot be read.
TImage JobFileOf(const TJobRequest& job) {
  TImage file;
  if (job.file.empty()) return file;
  file.path = job.file;
  std::ifstream in(plat::PathOf(job.file), std::ios::binary);
  if (!in) return file;
  auto bytes = std::make_shared<std::vector<uint8_t>>(std::istreambuf_iterator<char>(in),
                                                      std::istreambuf_iterator<char>());
  plat::TSha256 digest{};
  if (!in.bad() && plat::Sha256(bytes->data(), bytes->size(), digest)) {
    file.sha256 = plat::HexDigits(digest);
    file.bytes = std::move(bytes);
  }
  return file;
}

std::string Blocks(int n) { return std::to_string(n) + (n == 1 ? " block" : " blocks"); }

// The trace's fault said at the end of a command that keeps no record.
class TTraceFaultAtEnd {
 public:
  TTraceFaultAtEnd(const std::unique_ptr<TTrace>& trace, Terminal& term)
      : trace_(trace), term_(term) {}
  // Runs on each return after construction, early failures included. It holds references, so it
  // must be declared after the trace and the terminal, to be destroyed before them.
  ~TTraceFaultAtEnd() { TellTraceFault(trace_.get(), term_); }
  // A copy would tell the same fault twice.
  TTraceFaultAtEnd(const TTraceFaultAtEnd&) = delete;
  TTraceFaultAtEnd& operator=(const TTraceFaultAtEnd&) = delete;

 private:
  const std::unique_ptr<TTrace>& trace_;
  Terminal& term_;
};
}  // namespace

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
  // --json: the job's result as a record line on stdout.
  std::unique_ptr<TRecord> record;
  if (o.json) record = TRecord::Open({}, term, true);
  const TSession* seen = nullptr;
  bool linked = false;  // the bootloader answered: a job leaves the device in it
  // Every way out ends with the device's summary line (and its record line).
  auto finish = [&](int status) {
    TDeviceRun run;
    run.port = o.ports.front();
    run.status = status;
    run.result = result;
    MarkStop(run.result);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    observer.Summary(Outcome(status, result), run.seconds);
    if (record) {
      run.usb = seen->DeviceIdentity();
      run.versions = seen->Versions();
      run.figures = seen->Figures();
      if (linked) run.leftRunning = false;
      const std::string command(row.name);
      record->Write(RecordOf(o, command.c_str(), run.port, run.usb, JobFileOf(job), run), term);
    }
    return status;
  };
  TSession session(observer);
  seen = &session;
  session.SetTrace(trace.get());
  session.SetCancelFlag(&gInterrupted);
  if (int failed = Connect(session, o.ports.front(), term, &result); failed != kExitOk)
    return finish(failed);
  linked = true;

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

namespace {
constexpr TExitLine kJobExitLines[] = {
    {0, "the job ran over its whole range"},
    kExitLineUsage,
    {2, "the job's file or the trace unusable, or the file larger than its region"},
    kExitLinePort,
    kExitLineNoBootloader,
    kExitLineProtected,
    kExitLineNoEnd,
    kExitLineStopped,
};
}  // namespace

const std::span<const TExitLine> kJobExits = kJobExitLines;

// A job command takes what its row in the job table asks for.
unsigned JobTakes(const TJobKindRow& row) {
  using namespace takes;
  return kPort | kTrace | kResults | kLoud | kJob | (row.file != TJobFile::None ? kFile : 0u) |
         (row.takesRegion ? kRegion : 0u);
}

// Tests the same row fields as JobTakes, so usage and parser agree. A row with both gives
// "--target T --region R FILE --port PORT".
std::string JobSynopsis(const TJobKindRow& row) {
  std::string needs = row.takesRegion ? "--target T --region R " : "";
  if (row.file != TJobFile::None) needs += "FILE ";
  return needs + "--port PORT";
}
