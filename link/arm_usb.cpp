#include "arm_usb.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>

#include "PortProbe.h"
#include "Sleep.h"
#include "waits.h"

Tarm_SER* ArmSer = nullptr;

namespace {

constexpr int32_t kQueryHeaderTarget = 1;
constexpr int32_t kQueryHeaderBytes = 57;

template <class Done>
bool PollUntil(Done done, int limitMs, int stepMs) {
  for (int waited = 0; !done(); waited += stepMs) {
    if (waited >= limitMs) return false;
    plat::Sleep(stepMs);
  }
  return true;
}

}  // namespace

const TRegion* FindRegion(int32_t target, uint8_t region) {
  if (target == 0 && region < std::size(kTarget0Regions)) return &kTarget0Regions[region];
  if (target == 1 && region < std::size(kTarget1Regions)) return &kTarget1Regions[region];
  return nullptr;
}

Tarm_SER::~Tarm_SER() {
  TerminateAndWait();
  CloseJobFile();
  FJob.store(jobIdle);
  FComm.reset();
  if (ArmSer == this) ArmSer = nullptr;
}

// ---- start operations ----

// A job ended from outside may still be inside its last step; what that step writes must not
// land in the next job's fields, so a start gives it a moment and then refuses.
bool Tarm_SER::CanStart() {
  if (FJob.load() != jobIdle) return false;
  if (!PollUntil([this] { return !FInStep.load(); }, kStepLeaveWaitMs, kStepLeavePollMs))
    return false;
  return FJob.load() == jobIdle;
}

int32_t Tarm_SER::BeginRead(int32_t target, uint8_t region, int32_t length) {
  if (!CanStart()) return startBusy;
  const TRegion* r = FindRegion(target, region);
  if (!r || length < 0 || static_cast<uint32_t>(length) > r->Bytes()) return startNoRange;
  CloseJobFile();  // left open by a job that was ended by a plain store of jobIdle
  FError.store(false);
  FTarget.store(target);
  FStartAddr.store(r->first);
  FEndAddr.store(length == 0 ? r->last : r->first + static_cast<uint32_t>(length) - 1);
  FCurAddr.store(r->first);
  std::FILE* f = std::fopen(FFileName.c_str(), "w+b");
  if (!f) return startNoFile;
  FFile.store(f);
  FFailedTries.store(0);
  FBlocks.store(0);
  SetJob(jobRead);
  return startOK;
}

int32_t Tarm_SER::BeginWrite(int32_t target, uint8_t region, int32_t& size) {
  if (!CanStart()) return startBusy;
  const TRegion* r = FindRegion(target, region);
  if (!r) return startNoRange;
  std::FILE* f = std::fopen(FFileName.c_str(), "rb");
  long bytes = -1;
  if (f && std::fseek(f, 0, SEEK_END) == 0) bytes = std::ftell(f);
  if (f && bytes >= 0 && std::fseek(f, 0, SEEK_SET) != 0) bytes = -1;
  if (f && bytes >= 0 && (bytes == 0 || static_cast<unsigned long>(bytes) > r->Bytes())) {
    std::fclose(f);
    return startNoRange;
  }
  CloseJobFile();
  FError.store(false);
  FTarget.store(target);
  FStartAddr.store(r->first);
  FCurAddr.store(r->first);
  if (!f || bytes < 0) {
    if (f) std::fclose(f);
    return startNoFile;
  }
  FEndAddr.store(r->first + static_cast<uint32_t>(bytes) - 1);
  size = static_cast<int32_t>(bytes);
  FFile.store(f);
  FResend.store(false);
  FFailedTries.store(0);
  FBlocks.store(0);
  SetJob(jobWrite);
  return startOK;
}

int32_t Tarm_SER::BeginRead0(uint8_t region, int32_t length) {
  return BeginRead(0, region, length);
}
int32_t Tarm_SER::BeginRead1(uint8_t region, int32_t length) {
  return BeginRead(1, region, length);
}
int32_t Tarm_SER::BeginWrite0(uint8_t region, int32_t& size) { return BeginWrite(0, region, size); }
int32_t Tarm_SER::BeginWrite1(uint8_t region, int32_t& size) { return BeginWrite(1, region, size); }

int32_t Tarm_SER::BeginErase1() {
  if (!CanStart()) return startBusy;
  CloseJobFile();
  FError.store(false);
  FTarget.store(kEraseTarget);
  FCurAddr.store(0);
  FBlocks.store(0);
  SetJob(jobErase);
  return startOK;
}

// The protection-word read and the run request both address the protection block of target 0.
int32_t Tarm_SER::BeginAtProtectBlock(int32_t job) {
  if (!CanStart()) return startBusy;
  CloseJobFile();
  FError.store(false);
  FTarget.store(0);
  FStartAddr.store(kProtectAddr);
  FCurAddr.store(kProtectAddr);
  FBlocks.store(0);
  SetJob(job);
  return startOK;
}

int32_t Tarm_SER::BeginReadProtection() { return BeginAtProtectBlock(jobProtect); }
int32_t Tarm_SER::BeginRun() { return BeginAtProtectBlock(jobRun); }

// ---- job control ----

void Tarm_SER::SetJob(int32_t job) {
  FJob.store(job);
  { std::lock_guard<std::mutex> lock(FWakeLock); }
  FWake.notify_all();
}

void Tarm_SER::TerminatedSet() {
  { std::lock_guard<std::mutex> lock(FWakeLock); }
  FWake.notify_all();
}

void Tarm_SER::StopJob() { SetJob(jobStop); }

void Tarm_SER::AbortJob() {
  SetJob(jobIdle);
  CloseJobFile();
}

void Tarm_SER::CloseJobFile() {
  std::lock_guard<std::mutex> lock(FFileLock);
  if (std::FILE* f = FFile.exchange(nullptr)) std::fclose(f);
}

// ---- port ----

void Tarm_SER::OpenPort() {
  FComm = std::make_unique<TComm>();
  FComm->BaudRate = br115200;
  FComm->Databits = da8;
  FComm->DeviceName = DevicePath(FPortName);
  FComm->FlowControl = fcNone;
  FComm->Parity = paNone;
  FComm->Stopbits = sb10;
  try {
    FComm->Open();
    FPortOpen.store(1);
    FComm->SetDTR();
  } catch (const ECommError&) {
    FPortOpen.store(0);
  }
  FOpenTried.store(true);
}

// The worker creates the port as it starts; whoever takes it from another thread waits for that.
bool Tarm_SER::PortSettled() {
  return !Started() ||
         PollUntil([this] { return FOpenTried.load(); }, kClosePortWaitMs, kStepLeavePollMs);
}

void Tarm_SER::ClosePort() {
  if (!PortSettled()) return;
  if (FJob.load() != jobIdle || FInStep.load()) {
    FClosing.store(true);
    AbortJob();
    const bool left = PollUntil([this] { return !FInStep.load(); }, kClosePortWaitMs, kPollMs);
    FClosing.store(false);
    if (!left) return;  // still on the port: freed after the thread has ended
  }
  if (!FComm) return;
  try {
    FComm->Close();
  } catch (const ECommError&) {
  }
  FComm.reset();
}

void Tarm_SER::QueryHeader1() {
  if (!PortSettled()) return;
  if (FJob.load() != jobIdle || FInStep.load()) return;  // the port belongs to the running job
  FStepJob = jobIdle;
  try {
    SendRequest(kQueryHeaderTarget, 0, cmdRead, kQueryHeaderBytes);
    ReceiveBlock();
  } catch (const ECommError&) {
    std::memset(FBlock, 0, sizeof FBlock);
    FBlockLen = 0;
  }
}

TComm& Tarm_SER::Port() {
  if (!FComm)
    throw ECommError(ECommError::Kind::NotOpen, 0,
                     "The link to the device is closed: reconnect the device and try again.");
  return *FComm;
}

// ---- frames ----

void Tarm_SER::SendRequest(uint8_t target, uint32_t addr, uint8_t cmd, int32_t length) {
  TComm& port = Port();
  port.PurgeOut();
  port.PurgeIn();
  const size_t n = BuildRequest(FTxBuf, target, addr, cmd, length);
  FNotSent = n == 0;
  if (n > 0) port.Write(FTxBuf, static_cast<int>(n));
}

void Tarm_SER::SendData(uint8_t target, uint32_t addr, uint8_t cmd, int32_t length) {
  TComm& port = Port();
  size_t n = 0;
  if (length >= 0 && static_cast<size_t>(length) <= kBlockBytes)
    n = BuildDataFrame(FTxBuf, target, addr, cmd,
                       std::span<const uint8_t>(FBlock, static_cast<size_t>(length)));
  port.PurgeOut();
  port.PurgeIn();
  FNotSent = n == 0;
  if (n > 0) port.Write(FTxBuf, static_cast<int>(n));
}

void Tarm_SER::PollPause() { plat::Sleep(kPollMs); }

// A job ended from outside, a port being closed or the end of the thread cuts a wait short,
// so the port is not held for up to 11 s by a job that is already over.
bool Tarm_SER::WaitAbandoned() const {
  return Terminated() || FClosing.load() || FJob.load() != FStepJob;
}

namespace {
using Clock = std::chrono::steady_clock;

int MsSince(Clock::time_point t) {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

bool AckOf(TComm& port, int waiting) {
  uint8_t reply[kAckBufBytes];
  const int got = port.Read(reply, std::min<int>(waiting, static_cast<int>(kAckBufBytes)));
  return IsPositiveAck(std::span<const uint8_t>(reply, static_cast<size_t>(std::max(got, 0))));
}
}  // namespace

// The acknowledgement is read once its length stayed the same for kAckSettleMs; the wait gives up
// after kAckSilenceMs with nothing waiting (time while the reply grows does not count).
bool Tarm_SER::WaitAck() {
  if (FNotSent) return false;
  TComm& port = Port();
  return WaitMode.load() == TWaitMode::BlindPolls ? WaitAckBlind(port) : WaitAckOnInput(port);
}

bool Tarm_SER::WaitAckBlind(TComm& port) {
  int silent = 0;
  int last = 0;
  for (;;) {
    int n = port.InQueCount();
    if (n < 0) return false;
    if (n == 0) {
      ++silent;
      PollPause();
    }
    n = port.InQueCount();
    if (n < 0) return false;
    if (n > 0) {
      if (n == last) return AckOf(port, n);
      last = n;
      PollPause();
    }
    if (silent >= kAckSilentPolls || WaitAbandoned()) return false;
  }
}

bool Tarm_SER::WaitAckOnInput(TComm& port) {
  int silentMs = 0;
  for (;;) {
    const int n = port.InQueCount();
    if (n < 0) return false;
    if (n == 0) {
      if (silentMs >= kAckSilenceMs || WaitAbandoned()) return false;
      const auto t = Clock::now();
      // A port that reports readable with nothing to read must not turn this into a spin.
      if (port.WaitForInput(std::min(kAbandonCheckMs, kAckSilenceMs - silentMs)) &&
          port.InQueCount() == 0)
        plat::Sleep(1);
      silentMs += MsSince(t);
      continue;
    }
    // Something waits: read it once no more has come for kAckSettleMs.
    if (!port.WaitForInput(kAckSettleMs, n)) return AckOf(port, n);
    if (WaitAbandoned()) return false;
  }
}

// A data reply is read once 258 characters are waiting; it has kReplyGatherMs to get there.
bool Tarm_SER::ReceiveBlock() {
  std::memset(FBlock, 0, sizeof FBlock);
  FBlockLen = 0;
  if (FNotSent) return false;
  TComm& port = Port();
  uint8_t reply[kReplyBufBytes];
  const bool good = WaitMode.load() == TWaitMode::BlindPolls ? ReceiveBlockBlind(port, reply)
                                                             : ReceiveBlockOnInput(port, reply);
  // Whatever is left belongs to no request: the next frame must not take it for its reply.
  if (port.InQueCount() > 0) port.Read(reply, static_cast<int>(kReplyBufBytes));
  return good;
}

bool Tarm_SER::DecodeReply(TComm& port, int waiting, uint8_t* reply) {
  const int got = port.Read(reply, std::min<int>(waiting, static_cast<int>(kReplyBufBytes)));
  const TDecoded d = DecodeDataReply(
      std::span<const uint8_t>(reply, static_cast<size_t>(std::max(got, 0))), FBlock);
  FBlockLen = d.len;
  return d.good;
}

bool Tarm_SER::ReceiveBlockBlind(TComm& port, uint8_t* reply) {
  int polls = 0;
  for (;;) {
    int n = port.InQueCount();
    if (n < 0) return false;
    if (n == 0) {
      ++polls;
      PollPause();
    }
    n = port.InQueCount();
    if (n < 0) return false;
    if (n >= kDataReplyChars) return DecodeReply(port, n, reply);
    if (n > 0) {
      PollPause();
      ++polls;
    }
    if (polls >= kReplyPolls || WaitAbandoned()) return false;
  }
}

bool Tarm_SER::ReceiveBlockOnInput(TComm& port, uint8_t* reply) {
  const auto start = Clock::now();
  for (;;) {
    const int n = port.InQueCount();
    if (n < 0) return false;
    if (n >= kDataReplyChars) return DecodeReply(port, n, reply);
    const int left = kReplyGatherMs - MsSince(start);
    if (left <= 0 || WaitAbandoned()) return false;
    port.WaitForInput(std::min(kAbandonCheckMs, left), kDataReplyChars - 1);
  }
}

// ---- worker ----

void Tarm_SER::WaitForJob() {
  std::unique_lock<std::mutex> lock(FWakeLock);
  FWake.wait_for(lock, std::chrono::milliseconds(kIdleWaitMs),
                 [this] { return FJob.load() != jobIdle || Terminated(); });
}

void Tarm_SER::Execute() {
  OpenPort();
  FBlocks.store(0);
  while (!Terminated()) {
    if (FJob.load() == jobIdle) {
      WaitForJob();
      continue;
    }
    FInStep.store(true);
    // Read again: from here on a start waits for this step, so the job cannot change under it.
    const int32_t job = FJob.load();
    if (job != jobIdle) {
      FStepJob = job;
      try {
        Step(job);
      } catch (...) {
        // The port failed (device unplugged): callers wait for jobIdle, so the job ends here.
        FError.store(true);
        EndJob();
      }
    }
    FInStep.store(false);
    plat::Sleep(0);
  }
  if (FJob.load() != jobIdle) EndJob();
}

void Tarm_SER::EndJob() {
  CloseJobFile();  // before jobIdle: a poller that sees idle finds the file closed
  SetJob(jobIdle);
}

// Counts a failed block; answers true when that was the last try and the job has ended.
bool Tarm_SER::BlockFailed() {
  FError.store(true);
  if (FFailedTries.fetch_add(1) + 1 < kMaxBlockTries) return false;
  EndJob();
  return true;
}

void Tarm_SER::Step(int32_t job) {
  switch (job) {
    case jobRead:
      ReadStep();
      break;
    case jobWrite:
      WriteStep();
      break;
    case jobErase:
      SendRequest(static_cast<uint8_t>(FTarget.load()), FCurAddr.load(), cmdErase, 0);
      if (!WaitAck()) FError.store(true);
      plat::Sleep(kEraseSettleMs);
      EndJob();
      break;
    case jobProtect: {
      FProtectWord.store(-1);
      SendRequest(static_cast<uint8_t>(FTarget.load()), FCurAddr.load(), cmdRead, kBlockBytes);
      if (!ReceiveBlock()) FError.store(true);
      // Most significant byte first; a failed read leaves what was decoded (0 when nothing came).
      const uint32_t word = (uint32_t{FBlock[0]} << 24) | (uint32_t{FBlock[1]} << 16) |
                            (uint32_t{FBlock[2]} << 8) | uint32_t{FBlock[3]};
      FProtectWord.store(static_cast<int32_t>(word));
      EndJob();
      break;
    }
    case jobRun:
      SendRequest(static_cast<uint8_t>(FTarget.load()), FCurAddr.load(), cmdRun, 0);
      EndJob();
      break;
    default:  // jobStop, and a code that names no job
      EndJob();
      break;
  }
}

void Tarm_SER::ReadStep() {
  SendRequest(static_cast<uint8_t>(FTarget.load()), FCurAddr.load(), cmdRead, kBlockBytes);
  // A block with fewer bytes would shift everything after it in the file: it goes again.
  if (!ReceiveBlock() || FBlockLen != kBlockBytes) {
    if (!BlockFailed()) plat::Sleep(kReadRetryPauseMs);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(FFileLock);
    if (std::FILE* f = FFile.load()) std::fwrite(FBlock, 1, FBlockLen, f);
  }
  FFailedTries.store(0);
  FBlocks.fetch_add(1);
  const uint32_t next = FCurAddr.load() + kBlockBytes;
  FCurAddr.store(next);
  if (next > FEndAddr.load()) EndJob();
}

void Tarm_SER::WriteStep() {
  if (!FResend.load()) {
    std::memset(FBlock, 0, sizeof FBlock);  // the end of the file leaves the rest zero
    std::lock_guard<std::mutex> lock(FFileLock);
    if (std::FILE* f = FFile.load()) {
      const size_t got = std::fread(FBlock, 1, sizeof FBlock, f);
      (void)got;
    }
  }
  FResend.store(false);
  SendData(static_cast<uint8_t>(FTarget.load()), FCurAddr.load(), cmdWrite, kBlockBytes);
  if (WaitAck()) {
    FFailedTries.store(0);
    FBlocks.fetch_add(1);
    FCurAddr.store(FCurAddr.load() + kBlockBytes);
  } else {
    FResend.store(true);
    if (BlockFailed()) return;
  }
  if (FCurAddr.load() > FEndAddr.load()) EndJob();
}
