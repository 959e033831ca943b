// qxflash watch: a production station. It looks which ports exist (never opening one), and
// updates every analyzer that is plugged in, each on a session of its own, once per plug.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "Budget.h"
#include "CliObserver.h"
#include "CommandTable.h"
#include "DeviceRun.h"
#include "Exit.h"
#include "Handshake.h"
#include "Record.h"
#include "Stop.h"
#include "ports/PortNode.h"
#include "ports/PortProbe.h"
#include "ports/PortWatch.h"

namespace {
using Clock = std::chrono::steady_clock;
// How soon an ended update or Ctrl-C is seen between looks; longer while nothing runs.
constexpr int kSliceMs = 20;
constexpr int kIdleSliceMs = 100;

bool NetPort(const std::string& entry) { return entry.rfind("rfc2217://", 0) == 0; }

// A network port counts as present while its device answers the status request. Looked at on a
// thread of its own (a connect may take seconds), never while the port's update runs: the
// station takes the lock before it starts one, and a look holds it.
class TNetProbe {
 public:
  TNetProbe(std::string entry, int pollMs) : entry_(std::move(entry)), pollMs_(pollMs) {
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error& e) {
      error_ = e.code().message();  // never looked at: never present
    }
  }
  ~TNetProbe() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Why the port is never looked at; empty while it is.
  const std::string& Error() const { return error_; }
  bool Present() const { return present_; }
  // Taken while the port's update runs; false while a look is under way.
  bool TryHold() {
    if (!busy_.try_lock()) return false;
    held_ = true;
    return true;
  }
  void Release() {
    if (!held_) return;
    held_ = false;
    present_ = true;  // it answered its update; a look comes next
    busy_.unlock();
  }

 private:
  void Run() {
    while (!stop_ && !gInterrupted) {
      if (busy_.try_lock()) {
        present_ = Answers();
        busy_.unlock();
      }
      for (int waited = 0; waited < pollMs_ && !stop_ && !gInterrupted; waited += kSliceMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(kSliceMs));
    }
  }
  bool Answers() {
    TComm comm;
    comm.DeviceName = DevicePath(entry_);
    comm.BaudRate = br3000000;
    comm.SetCancel([this] { return stop_.load() || gInterrupted.load(); });
    try {
      comm.Open();
      const bool answered = CheckApplication(comm);
      comm.Close();
      return answered;
    } catch (const ECommError&) {
      return false;
    }
  }

  const std::string entry_;
  const int pollMs_;
  std::atomic<bool> stop_{false}, present_{false};
  std::mutex busy_;
  bool held_ = false;  // the station's thread only
  std::string error_;
  std::thread thread_;
};

// One device as the station knows it (by its USB identity; a port without one by its name):
// present or gone since when, how many plugs it saw, and the update of its current plug.
struct TPlug {
  std::string name;   // shown and recorded: "ttyACM0", the name its current plug was seen under
  std::string entry;  // what the session opens
  bool present = false;
  Clock::time_point goneSince{};
  int generation = 0;  // plugs seen under the name
  int handled = 0;     // the last plug updated or reported: it is left alone after that
  TUsbIdentity usb;    // of the current plug; the device's own name for it (none: by name)
  std::unique_ptr<TNetProbe> probe;  // a network port's
  bool running = false;
  int runGeneration = 0;
  // A run that failed before its bootloader answered while the port was away (a device slow
  // to come back from the boot order) is tried once more when the port returns: held, not yet
  // reported, until then or until the settle time has passed.
  bool departedInRun = false;
  int retriedGeneration = 0;
  bool held = false;
  TDeviceRun heldRun;
  int budgetTold = 0;  // the plug whose wait for room (open files, threads) was told
  std::thread thread;
  std::atomic<bool> finished{false};
  TDeviceRun run;
};

std::string IdentityText(const TUsbIdentity& id) {
  if (!id.Known()) return "no USB identity";
  std::string text = "usb " + id.vendor + ":" + id.product;
  if (!id.serial.empty()) text += " serial " + id.serial;
  if (!id.location.empty()) text += " at " + id.location;
  return text;
}

class TStation {
 public:
  TStation(const TOptions& o, const TImage& image, TRecord* record, Terminal& term)
      : o_(o), image_(image), record_(record), term_(term) {}
  int Run();

 private:
  std::vector<std::string> Present() const;
  bool Watched(const TPresentPort& p) const;
  // The plug a port seen now belongs to: the device with that identity (under any name: names
  // swap as devices re-enumerate), else for a port without one the plug of its name; nullptr
  // for a device the station has not seen yet.
  TPlug* PlugOf(const std::string& name, const TUsbIdentity& usb);
  TPlug& NewPlug(const std::string& name, const TUsbIdentity& usb);
  std::string EntryOf(const std::string& name) const;
  void Look();
  void Start(TPlug& p);
  void Collect();  // the ended updates: their lines, records and the tally
  void Report(TPlug& p, const TDeviceRun& run);
  void ReportHeld(bool all);  // held runs whose port stayed away past the settle time (all: every)
  int Running() const;
  bool Affordable(TPlug& p);  // one more update fits; else the plug waits, told once
  // The tally below the live lines on a terminal, a line when it changed otherwise; last: the
  // station's final line, which stays.
  void Tally(bool last = false);

  const TOptions& o_;
  const TImage& image_;
  TRecord* record_;
  Terminal& term_;
  // By the port's name for one without a USB identity (and a network port), else by a key of
  // the station's own: one entry a device.
  std::map<std::string, std::unique_ptr<TPlug>> plugs_;
  int devicesSeen_ = 0;
  int updated_ = 0, failed_ = 0, stopped_ = 0;
  bool recordBroken_ = false;
  TBudget budget_;  // counted as the station starts: what each update adds comes on top
  std::string lastTally_;
};

bool TStation::Watched(const TPresentPort& p) const {
  for (const std::string& port : o_.ports) {
    if (NetPort(port)) continue;
    if (NameMatches(std::filesystem::path(port).filename().string(), p.name))
      return true;  // a name given with --port is watched as such
    // A link (/dev/serial/by-id/...): the port it leads to while it is there.
    const std::string device = PortNodeDevice(DevicePath(port));
    if (!device.empty() && device == p.device) return true;
  }
  if (o_.match.empty()) return o_.ports.empty() && p.usb;
  for (const std::string& m : o_.match)
    if (NameMatches(m, p.name)) return true;
  return false;
}

std::vector<std::string> TStation::Present() const {
  std::vector<TPresentPort> watched;
  for (const TPresentPort& p : PresentPorts(o_.devRoot))
    if (Watched(p)) watched.push_back(p);
  // One name a device (a link or an alias leads to the same one): the name the station already
  // knows it by keeps it, so that no second session ever opens it under another name.
  std::vector<std::string> names, devices;
  auto known = [&](const TPresentPort& p) {
    for (const auto& [key, q] : plugs_)
      if (q->name == p.name && (q->present || q->running)) return true;
    return false;
  };
  for (bool first : {true, false})
    for (const TPresentPort& p : watched) {
      if (known(p) != first) continue;
      if (std::find(devices.begin(), devices.end(), p.device) != devices.end()) continue;
      devices.push_back(p.device);
      names.push_back(p.name);
    }
  for (const std::string& port : o_.ports)
    if (NetPort(port) && plugs_.count(port) && plugs_.at(port)->probe->Present())
      names.push_back(port);
  return names;
}

std::string TStation::EntryOf(const std::string& name) const {
  return o_.devRoot.empty()
             ? name
             : (std::filesystem::absolute(o_.devRoot) / name).lexically_normal().string();
}

TPlug* TStation::PlugOf(const std::string& name, const TUsbIdentity& usb) {
  if (!usb.Known()) {
    auto it = plugs_.find(name);
    return it == plugs_.end() ? nullptr : it->second.get();
  }
  // A place held by a running session is that session's device: its bootloader (or its new
  // firmware) may enumerate there with an identity of its own.
  if (!usb.location.empty())
    for (auto& [key, q] : plugs_)
      if (!q->probe && q->running && q->usb.location == usb.location) return q.get();
  // The device under update first (its session follows it wherever it is), then the one last
  // seen under this name.
  TPlug* best = nullptr;
  for (auto& [key, q] : plugs_) {
    if (q->probe || !SameUsbDevice(usb, q->usb)) continue;
    // Another place with the serial of a device under update is another unit (one serial burnt
    // into every unit): a plug of its own, as its session does not follow there.
    if (q->running && !usb.location.empty() && usb.location != q->usb.location) continue;
    if (!best || (q->running && !best->running) ||
        (q->running == best->running && q->name == name && best->name != name))
      best = q.get();
  }
  return best;
}

TPlug& TStation::NewPlug(const std::string& name, const TUsbIdentity& usb) {
  std::unique_ptr<TPlug>& p = plugs_[usb.Known() ? "usb " + std::to_string(++devicesSeen_) : name];
  p = std::make_unique<TPlug>();
  p->name = name;
  p->generation = 1;
  p->present = true;
  p->usb = usb;
  p->entry = EntryOf(name);
  return *p;
}

void TStation::Look() {
  const auto now = Clock::now();
  const std::vector<std::string> names = Present();
  // Each name to its device first: a device whose name another took is gone from there.
  std::vector<std::pair<std::string, TPlug*>> seen;
  std::vector<TUsbIdentity> ids;
  for (const std::string& name : names) {
    if (NetPort(name)) {
      seen.emplace_back(name, plugs_.at(name).get());
      ids.emplace_back();
      continue;
    }
    TUsbIdentity usb = UsbIdentityOf(name, o_.sysRoot);
    // The identity is read after the listing: a port gone in between, whose USB place may
    // already name the next device, is not there at this look (a session for that identity
    // would fail a device that is about to come).
    if (!PortNodePresent(DevicePath(EntryOf(name)))) continue;
    ids.push_back(std::move(usb));
    seen.emplace_back(name, PlugOf(name, ids.back()));
  }
  for (auto& [key, p] : plugs_) {
    const bool there = std::any_of(seen.begin(), seen.end(),
                                   [plug = p.get()](const auto& s) { return s.second == plug; });
    if (p->present && !there) {
      p->present = false;
      p->goneSince = now;
      if (p->running) p->departedInRun = true;
    }
  }
  ReportHeld(false);
  for (size_t i = 0; i < seen.size(); ++i) {
    const std::string& name = seen[i].first;
    TPlug* p = seen[i].second;
    if (!p) {
      p = &NewPlug(name, ids[i]);
    } else if (!p->present) {
      // Back: during its update or within the settle time after it the same plug (a
      // re-enumeration after the boot order or the run request, under any name).
      const bool settled =
          !p->running && now - p->goneSince >= std::chrono::milliseconds(o_.settleMs);
      if (settled) {
        ++p->generation;
        if (p->held) Report(*p, p->heldRun);  // another plug: the held run is told as it was
        p->held = false;
      }
      p->present = true;
      if (!p->running && !p->probe) {
        p->name = name;
        p->entry = EntryOf(name);
        if (ids[i].Known()) p->usb = ids[i];
      }
      if (p->held && !p->running) {
        p->held = false;
        p->retriedGeneration = p->generation;
        Start(*p);
      }
    }
    if (!p->running && p->handled < p->generation && Affordable(*p) &&
        (!p->probe || p->probe->TryHold()))
      Start(*p);
  }
  if (updated_ + failed_ + stopped_ + Running() > 0) Tally();
}

void TStation::Start(TPlug& p) {
  const bool again = p.retriedGeneration == p.generation && p.runGeneration == p.generation;
  p.running = true;
  p.finished = false;
  p.departedInRun = false;
  p.runGeneration = p.generation;
  term_.Line(p.name + (again ? ": back after the boot order (" : ": plugged in (") +
             IdentityText(p.usb) + (again ? "), updating once more" : "), updating"));
  try {
    p.thread = std::thread([this, plug = &p] {
      Terminal own("[" + plug->name + "] ");
      plug->run = UpdateOne(o_, image_, plug->entry, nullptr, own);
      plug->run.port = plug->name;
      plug->finished = true;
    });
  } catch (const std::system_error& e) {
    // Collected as any ended run: reported and recorded; the other plugs go on.
    Terminal own("[" + p.name + "] ");
    p.run = NoThreadRun(p.name, e.code().message(), own);
    p.finished = true;
  }
}

bool TStation::Affordable(TPlug& p) {
  std::string why;
  if (budget_.Fits(Running() + 1, false, record_ != nullptr, why, Running())) return true;
  if (p.budgetTold != p.generation)
    term_.Line(p.name + ": waits, " + why + "; it is updated once another update has ended");
  p.budgetTold = p.generation;
  return false;
}

int TStation::Running() const {
  int n = 0;
  for (const auto& [name, p] : plugs_) n += p->running;
  return n;
}

void TStation::Tally(bool last) {
  const std::string text = "tally: " + std::to_string(updated_) + " updated, " +
                           std::to_string(failed_) + " failed, " + std::to_string(stopped_) +
                           " stopped, " + std::to_string(Running()) + " running";
  if (Terminal::Live()) {
    term_.Footer(last ? std::string() : text);
    if (last) term_.Result(text);
  } else if (text != lastTally_) {
    term_.Result(text);
  }
  lastTally_ = text;
}

void TStation::Collect() {
  const auto now = Clock::now();
  for (auto& [name, p] : plugs_) {
    if (!p->running || !p->finished) continue;
    if (p->thread.joinable()) p->thread.join();
    p->running = false;
    if (p->probe) p->probe->Release();
    p->handled = p->runGeneration;
    // Away during the run is the update's own doing: the settle time counts from its end.
    if (!p->present) p->goneSince = now;
    const TDeviceRun& run = p->run;
    const bool again = run.beforeBoot && run.result.reason != TReason::Cancelled &&
                       p->departedInRun && p->retriedGeneration != p->runGeneration &&
                       !gInterrupted && !recordBroken_;
    if (again && p->present) {
      p->retriedGeneration = p->runGeneration;  // back already: at once
      Start(*p);
    } else if (again) {
      p->held = true;
      p->heldRun = run;
    } else {
      Report(*p, run);
    }
  }
}

void TStation::ReportHeld(bool all) {
  const auto now = Clock::now();
  for (auto& [name, p] : plugs_)
    if (p->held && !p->present &&
        (all || now - p->goneSince >= std::chrono::milliseconds(o_.settleMs))) {
      p->held = false;
      Report(*p, p->heldRun);
    }
}

void TStation::Report(TPlug& plug, const TDeviceRun& run) {
  const std::string& name = run.port.empty() ? plug.name : run.port;
  // The device of the run, as its session took it at the start (never whoever holds the name
  // now).
  const TUsbIdentity& usb = run.usb.Known() ? run.usb : plug.usb;
  const bool ok = run.status == kExitOk;
  const bool stopped = run.result.reason == TReason::Cancelled;
  ++(ok ? updated_ : stopped ? stopped_ : failed_);
  term_.Result(name + "  " +
               (ok        ? "ok"
                : stopped ? "stopped"
                          : "FAILED") +
               "  " + Seconds(run.seconds) + " s  " + IdentityText(usb) +
               (ok ? "" : "  " + (stopped ? StoppedLine() : Say(run.result))));
  if (record_ && !record_->Write(RecordOf(o_, "watch", name, usb, image_, run), term_))
    recordBroken_ = true;
  Tally();
}

int TStation::Run() {
  std::string what;
  for (const std::string& m : o_.match) what += (what.empty() ? "" : ", ") + m;
  for (const std::string& port : o_.ports) what += (what.empty() ? "" : ", ") + port;
  if (what.empty()) what = "the USB serial ports";
  for (const std::string& port : o_.ports)
    if (NetPort(port)) {
      // Absent until its device answers: its first answer is its plug.
      std::unique_ptr<TPlug>& p = plugs_[port];
      p = std::make_unique<TPlug>();
      p->name = p->entry = port;
      p->probe = std::make_unique<TNetProbe>(port, o_.pollMs);
      if (!p->probe->Error().empty())
        term_.Reason(port + " cannot be watched: no thread to look at it (" + p->probe->Error() +
                     "); raise `ulimit -u`");
      p->goneSince = Clock::now() - std::chrono::milliseconds(o_.settleMs);
    }
  term_.Line("Watching " + what + " for analyzers; image " + image_.path + " (" +
             std::to_string(image_.bytes->size()) + " bytes, SHA-256 " + image_.sha256 +
             "); Ctrl-C ends");
  for (;;) {
    Collect();
    // Ctrl-C: the sessions see it too and stop; a broken record starts nothing new. Either
    // way the running updates end (every wait of theirs is bounded) before the station does.
    if (gInterrupted || recordBroken_) {
      if (Running() == 0) {
        ReportHeld(true);
        break;
      }
    } else {
      Look();
    }
    const int slice = std::min(o_.pollMs, Running() > 0 ? kSliceMs : kIdleSliceMs);
    for (int waited = 0; waited < o_.pollMs; waited += slice) {
      std::this_thread::sleep_for(std::chrono::milliseconds(slice));
      bool ended = false;
      for (const auto& [name, p] : plugs_) ended |= p->running && p->finished;
      if (ended || gInterrupted) break;
    }
  }
  Tally(true);
  if (gInterrupted) return kExitInterrupted;
  return kExitImage;  // only a broken record ends the station otherwise
}

int WatchCommand(const TOptions& o) {
  Terminal term;
  if (!PortsDistinct(o.ports, term)) return kExitUsage;
  TImage image;
  if (!HoldImage(o, image, term)) return kExitImage;
  std::unique_ptr<TRecord> record;
  if (!OpenRecordFile(o, record, term)) return kExitImage;
  // The station sees every plug itself: a device is never followed to another place by its
  // serial (another unit may give the same one), a unit at a new place is a plug of its own.
  SetFollowBySerial(false);
  TStation station(o, image, record.get(), term);
  return station.Run();
}

constexpr TExitLine kWatchExits[] = {
    kExitLineUsage,
    {2,
     "the image, its hash or the record file unusable at the start (no device touched), or the "
     "record file failed later (no new device is started, the running ones end first)"},
    {130,
     "the only way it ends after the start: Ctrl-C (or SIGHUP, SIGTERM) stops the running "
     "updates (reported as stopped)"},
};
}  // namespace

const TCommandRow kWatchCommand{
    "watch",
    TCommand::Watch,
    takes::kFile | takes::kPort | takes::kPorts | takes::kRetries | takes::kRecord |
        takes::kResults | takes::kWatch | takes::kRoots | takes::kRunCheck | takes::kForce |
        takes::kLoud,
    "FIRMWARE [--match PATTERN ...] [--port PORT ...] [--settle S]",
    "a station: updates every analyzer that is plugged in (and those there at the start), "
    "several at once, each once per plug; a device that failed or does not answer is reported "
    "once and left alone until it is plugged in again. Ports are looked at every 0.5 s without "
    "opening them; without --match only USB serial ports (ttyACM*, ttyUSB*; on Windows COM "
    "ports of USB devices). One line per device (port, result, seconds, identity, reason) and "
    "the tally; Ctrl-C ends",
    kWatchExits,
    WatchCommand};
