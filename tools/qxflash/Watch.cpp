// qxflash watch: a production station. It looks which ports exist (never opening one), and
// updates every analyzer that is plugged in, each on a session of its own, once per plug.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "Budget.h"
#include "CliObserver.h"
#include "Commands.h"
#include "DeviceRun.h"
#include "Exit.h"
#include "Handshake.h"
#include "Record.h"
#include "Stop.h"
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
    thread_ = std::thread([this] { Run(); });
  }
  ~TNetProbe() {
    stop_ = true;
    thread_.join();
  }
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
  std::thread thread_;
};

// One port name as the station knows it: present or gone since when, how many plugs it saw, and
// the update of its current plug.
struct TPlug {
  std::string name;   // shown and recorded: "ttyACM0"
  std::string entry;  // what the session opens
  bool present = false;
  Clock::time_point goneSince{};
  int generation = 0;  // plugs seen under the name
  int handled = 0;     // the last plug updated or reported: it is left alone after that
  TUsbIdentity usb;    // of the current plug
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

bool SameDevice(const TUsbIdentity& a, const TUsbIdentity& b) {
  // Only a serial number tells two devices apart; without one a name back in time is the same.
  return a.serial.empty() || b.serial.empty() || a.serial == b.serial;
}

// A new name of a device whose port went away during its update: the same serial number, or the
// same USB socket (a bootloader may give another product id, or no serial number).
bool CameBackAs(const TUsbIdentity& now, const TUsbIdentity& before) {
  if (!now.Known() || !before.Known()) return false;
  return (!now.serial.empty() && now.serial == before.serial) ||
         (!now.location.empty() && now.location == before.location);
}

class TStation {
 public:
  TStation(const TOptions& o, const TImageHeld& image, TRecord* record, Terminal& term)
      : o_(o), image_(image), record_(record), term_(term) {}
  int Run();

 private:
  std::vector<std::string> Present() const;
  bool Watched(const TPresentPort& p) const;
  void Look();
  void Start(TPlug& p);
  void Collect();  // the ended updates: their lines, records and the tally
  void Report(TPlug& p, const TDeviceRun& run);
  void ReportHeld(bool all);  // held runs whose port stayed away past the settle time (all: every)
  bool Alias(const std::string& name);  // a name a running or ended update followed its device to
  int Running() const;
  bool Affordable(TPlug& p);  // one more update fits; else the plug waits, told once
  // The tally below the live lines on a terminal, a line when it changed otherwise; last: the
  // station's final line, which stays.
  void Tally(bool last = false);

  const TOptions& o_;
  const TImageHeld& image_;
  TRecord* record_;
  Terminal& term_;
  std::map<std::string, std::unique_ptr<TPlug>> plugs_;
  // Names devices came back as under their update (the device's thread writes it): they are
  // the plug's, not new devices, while they stay.
  std::mutex aliasLock_;
  std::map<std::string, std::string> aliases_;  // followed name -> the plug's name
  int updated_ = 0, failed_ = 0, stopped_ = 0;
  bool recordBroken_ = false;
  TBudget budget_;  // counted as the station starts: what each update adds comes on top
  std::string lastTally_;
};

bool TStation::Watched(const TPresentPort& p) const {
  for (const std::string& port : o_.ports)
    if (!NetPort(port) && NameMatches(std::filesystem::path(port).filename().string(), p.name))
      return true;  // a name given with --port is watched as such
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
    auto it = plugs_.find(p.name);
    return it != plugs_.end() && (it->second->present || it->second->running);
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

bool TStation::Alias(const std::string& name) {
  std::lock_guard<std::mutex> hold(aliasLock_);
  return aliases_.count(name) > 0;
}

void TStation::Look() {
  const auto now = Clock::now();
  std::vector<std::string> names = Present();
  {
    // A followed name that is gone again is free for whatever comes next under it.
    std::lock_guard<std::mutex> hold(aliasLock_);
    for (auto it = aliases_.begin(); it != aliases_.end();) {
      const bool there = std::find(names.begin(), names.end(), it->first) != names.end();
      const auto owner = plugs_.find(it->second);
      const bool ownerRuns = owner != plugs_.end() && owner->second->running;
      it = there || ownerRuns ? std::next(it) : aliases_.erase(it);
    }
  }
  names.erase(
      std::remove_if(names.begin(), names.end(), [this](const std::string& n) { return Alias(n); }),
      names.end());
  for (auto& [name, p] : plugs_)
    if (p->present && std::find(names.begin(), names.end(), name) == names.end()) {
      p->present = false;
      p->goneSince = now;
      if (p->running) p->departedInRun = true;
    }
  ReportHeld(false);
  for (const std::string& name : names) {
    if (!plugs_.count(name) && !NetPort(name)) {
      // The device of an update under way, back under another name: the update's own.
      const TUsbIdentity usb = UsbIdentityOf(name, o_.sysRoot);
      std::string owner;
      for (const auto& [known, q] : plugs_)
        if (q->running && !q->present && CameBackAs(usb, q->usb)) owner = known;
      if (!owner.empty()) {
        std::lock_guard<std::mutex> hold(aliasLock_);
        aliases_[name] = owner;
        continue;
      }
    }
    std::unique_ptr<TPlug>& p = plugs_[name];
    if (!p) {
      p = std::make_unique<TPlug>();
      p->name = name;
      p->generation = 1;
      p->present = true;
      p->usb = UsbIdentityOf(name, o_.sysRoot);
      p->entry = o_.devRoot.empty()
                     ? name
                     : (std::filesystem::absolute(o_.devRoot) / name).lexically_normal().string();
    } else if (!p->present) {
      // Back: during its update or within the settle time after it the same plug (a
      // re-enumeration after the boot order or the run request), unless its serial number says
      // it is another device.
      const TUsbIdentity usb = UsbIdentityOf(name, o_.sysRoot);
      const bool settled =
          !p->running && now - p->goneSince >= std::chrono::milliseconds(o_.settleMs);
      if (settled || !SameDevice(usb, p->usb)) {
        ++p->generation;
        if (p->held) Report(*p, p->heldRun);  // another plug: the held run is told as it was
        p->held = false;
      }
      p->present = true;
      p->usb = usb;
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
  p.thread = std::thread([this, plug = &p] {
    Terminal own("[" + plug->name + "] ");
    auto followed = [this, plug](const std::string& entry) {
      std::lock_guard<std::mutex> hold(aliasLock_);
      aliases_[std::filesystem::path(entry).filename().string()] = plug->name;
    };
    plug->run = UpdateOne(o_, image_, plug->entry, nullptr, own, followed);
    plug->run.port = plug->name;
    plug->finished = true;
  });
}

bool TStation::Affordable(TPlug& p) {
  std::string why;
  if (budget_.Fits(Running() + 1, false, record_ != nullptr, why)) return true;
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
    p->thread.join();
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
  const std::string& name = plug.name;
  const bool ok = run.status == kExitOk;
  const bool stopped = run.result.reason == TReason::Cancelled;
  ++(ok ? updated_ : stopped ? stopped_ : failed_);
  term_.Result(name + "  " +
               (ok        ? "ok"
                : stopped ? "stopped"
                          : "FAILED") +
               "  " + Seconds(run.seconds) + " s  " + IdentityText(plug.usb) +
               (ok ? "" : "  " + (stopped ? StoppedLine() : Say(run.result))));
  if (record_ && !record_->Write(RecordOf(o_, "watch", name, plug.usb, image_, run), term_))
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
}  // namespace

int WatchCommand(const TOptions& o) {
  Terminal term;
  TImageHeld image;
  if (!HoldImage(o, image, term)) return kExitImage;
  std::unique_ptr<TRecord> record;
  if (!OpenRecordFile(o, record, term)) return kExitImage;
  TStation station(o, image, record.get(), term);
  return station.Run();
}
