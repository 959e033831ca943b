#include "DeviceRun.h"

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "CommandParts.h"
#include "Exit.h"
#include "Handshake.h"
#include "ImageCheck.h"
#include "MemoryMap.h"
#include "Record.h"
#include "Stop.h"
#include "Trace.h"
#include "files/Files.h"
#include "ports/PortNode.h"
#include "ports/PortProbe.h"
#include "system/Sha256.h"

namespace {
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

// The run check after the run request and the link's close: the answer said, or the reason.
// command: "update" or "verify"; holds: the comparison found the image in the device.
TResult CheckRunning(TSession& session, Terminal& term, const char* command, bool holds) {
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

std::string VersionsText(const TDeviceVersions& v) {
  const std::string app = v.application  ? *v.application
                          : v.bootloader ? "none (found in its bootloader)"
                                         : "none (no answer)";
  return "application: " + app + "; bootloader: " + v.bootloader.value_or("none (no answer)");
}

std::string Say(const TResult& r) {
  std::string text = r.Text();
  if (r.reason == TReason::PortNoSuchPort) text += " (qxflash list shows the ports)";
  if (r.format != TImageFormat::Raw) text += "; no device was touched (--force takes it as it is)";
  return text;
}

// The handshake and the link. kExitOk with the link up, or the status with its reason said (and
// kept in why when asked for).
int Connect(TSession& session, const std::string& port, Terminal& term, TResult* why,
            bool sameRun) {
  TResult r = session.Connect(port, sameRun);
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

// A device's end as its summary line and the table say it.
std::string Outcome(int status, const TResult& r) {
  return status == kExitOk ? "ok" : r.reason == TReason::Cancelled ? "stopped" : "FAILED";
}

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

std::string Seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", s);
  return text;
}

TDeviceRun NoThreadRun(const std::string& port, const std::string& why, Terminal& term) {
  TDeviceRun run;
  run.port = port;
  run.result = TResult::Fail(TReason::Internal, "no thread for the update: " + why +
                                                    "; raise `ulimit -u` or update fewer at once");
  run.result.command = "update";
  run.status = ExitFor(run.result, TCommandKind::Update);
  run.beforeBoot = true;
  term.Reason(Say(run.result));
  return run;
}

bool HoldImage(const TOptions& o, TImage& image, Terminal& term) {
  image = TImage(o.file);
  image.force = o.force;
  if (TResult r = HoldImage(image); !r.Ok()) {
    term.Reason(Say(r));
    return false;
  }
  if (!o.expectSha256.empty()) {
    plat::TSha256 want{};
    plat::ParseSha256(o.expectSha256, want);  // the options took 64 hex digits only
    if (plat::HexDigits(want) != image.sha256) {
      term.Reason("the firmware file " + o.file + " has the SHA-256 " + image.sha256 +
                  ", not the expected " + plat::HexDigits(want) +
                  ": no device was touched; check that it is the image meant for this line");
      return false;
    }
  }
  return true;
}

bool OpenRecord(const TOptions& o, const std::vector<std::string>& traces,
                std::unique_ptr<TRecord>& record, Terminal& term) {
  if (o.record.empty() && !o.json) return true;
  const bool file = !o.record.empty() && o.record != kRecordStdout;
  if (file && SameName(o.record, o.file)) {
    term.Reason("the record file " + o.record +
                " is the firmware file: give --record a name of its own");
    return false;
  }
  for (const std::string& t : traces)
    if (file && SameName(o.record, t)) {
      term.Reason("the record file " + o.record + " is a trace file: give each a name of its own");
      return false;
    }
#ifndef _WIN32
  // The file this process's stdout or stderr already writes to (--record out.jsonl >
  // out.jsonl, or /dev/stdout): its log lines, written at their own offset, would overwrite the
  // appended record lines.
  for (const char* stream : {"/dev/stdout", "/dev/stderr"})
    if (file && plat::SameFile(o.record, stream)) {
      term.Reason("the record file " + o.record + " is where this command's " + (stream + 5) +
                  " goes: give --record - for the record on stdout, or a file of its own");
      return false;
    }
#endif
  record = TRecord::Open(o.record, term, o.json);
  return record != nullptr;
}

bool OpenRecordFile(const TOptions& o, std::unique_ptr<TRecord>& record, Terminal& term) {
  return OpenRecord(o, {}, record, term);
}
