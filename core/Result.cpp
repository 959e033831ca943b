#include "Result.h"

#include <cstdio>

#include "Handshake.h"
#include "serial/CommInt.h"

std::string Hex(uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*X", digits, static_cast<unsigned>(value));
  return text;
}

TResult FromCommError(const ECommError& e) {
  TResult r;
  switch (e.kind()) {
    case ECommError::Kind::NoSuchPort:
      r.reason = TReason::PortNoSuchPort;
      break;
    case ECommError::Kind::Busy:
      r.reason = TReason::PortBusy;
      break;
    case ECommError::Kind::PermissionDenied:
      r.reason = TReason::PortPermission;
      break;
    case ECommError::Kind::Gone:
      r.reason = TReason::PortGone;
      break;
    case ECommError::Kind::Cancelled:
      r.reason = TReason::Cancelled;
      break;
    default:
      r.reason = TReason::PortOther;
      break;
  }
  r.system = e.what();
  r.osError = e.OsError();
  return r;
}

namespace {
std::string Blocks(const TResult& r) {
  return std::to_string(r.blocks) + " of " + std::to_string(r.ofBlocks) +
         (r.ofBlocks == 1 ? " block" : " blocks");
}
// What the job does with its file; None for no job, and for the read-back (its file is gone).
TJobFile FileOf(const TResult& r) {
  return r.job && !r.readBack ? JobKindRow(*r.job).file : TJobFile::None;
}
// What a job that stopped early left behind.
std::string Left(const TResult& r) {
  switch (FileOf(r)) {
    case TJobFile::Creates:
      return r.file + " is incomplete";
    case TJobFile::Reads:
      return "the region is only partly written";
    case TJobFile::None:
      break;
  }
  return {};
}
// What to run again: the whole update or verify a job was a step of, or the job itself.
std::string Again(const TResult& r) {
  if (!r.command.empty()) return r.command;
  return r.readBack ? "update" : r.JobNoun();
}
// Where a job met a failing port, said before the port's own sentence.
std::string At(const TResult& r) {
  if (!r.jobAt) return "";
  std::string at = "the " + r.JobNoun() + " stopped at " + Hex(r.address, 5);
  if (r.ofBlocks > 0) at += " after " + Blocks(r);
  if (!Left(r).empty()) at += ", " + Left(r);
  return at + ": ";
}
}  // namespace

std::string TResult::JobNoun() const {
  if (readBack) return "read-back";
  return job ? std::string(JobKindRow(*job).noun) : std::string("job");
}

std::string TResult::Text() const {
  switch (reason) {
    case TReason::None:
      return "done";
    case TReason::Refused:
      return (detail.empty() ? std::string("the link is busy") : detail) +
             ": wait until it has ended, then try again";
    case TReason::NoLink:
      return "no link to the device is up: connect to the device first";
    case TReason::PortNoSuchPort:
    case TReason::PortBusy:
    case TReason::PortPermission:
    case TReason::PortGone:
    case TReason::PortOther:
      if (!system.empty()) return At(*this) + system;
      return At(*this) + "the serial port failed: reconnect the device and try again";
    case TReason::LinkNotOpen:
      return "the bootloader link could not open the port" +
             (system.empty() ? std::string(": unplug the device, plug it in again and retry")
                             : ": " + system);
    case TReason::LinkSlow:
      return "the port " + detail +
             " was still opening after the link's allowance: check the network and the device "
             "server, or that no other program is using it, and try again";
    case TReason::NotBackAfterBoot:
      return "the device " + (detail.empty() ? std::string() : "on " + detail + " ") +
             "did not come back within " + std::to_string(kPortReturnMaxMs / 1000) +
             " s after the boot order (it leaves the USB bus to start its bootloader): check the "
             "cable and the hub, unplug the device, plug it in again and retry";
    case TReason::AnotherDevice:
      return (afterRun ? "the image was verified, but " : "") + detail +
             " is now another device (" + otherDevice + "); the analyzer (" + ownDevice +
             ") did not come back within " +
             std::to_string((afterRun ? kRunCheckMaxMs : kPortReturnMaxMs) / 1000) +
             " s after the " + (afterRun ? "run request" : "boot order") +
             ": nothing was sent to the other device; check the cable and the hub, unplug the "
             "analyzer, plug it in again and retry";
    case TReason::NoBootloader:
      return "no bootloader answered" + (detail.empty() ? std::string() : " on " + detail) +
             ": check that this is the analyzer's port, power-cycle the device and try again";
    case TReason::Protected:
      return "the device's protection word (" + Hex(static_cast<uint32_t>(word), 8) +
             ") does not allow " + (job ? "the " + JobNoun() : std::string("an update")) +
             ": the device is protected";
    case TReason::ProtectionNoAnswer:
      return "the device did not answer the protection read within 150 ms: check the cable, "
             "power-cycle the device and try again";
    case TReason::BlockGivenUp:
      if (noisy)
        return "the line to the device at " + Hex(address, 5) +
               " never went quiet (something keeps sending): check the cable, the device server "
               "and the network, then run the " +
               Again(*this) + " again" + (Left(*this).empty() ? "" : " (" + Left(*this) + ")");
      if (silent)
        return "the device stopped answering at " + Hex(address, 5) +
               (ofBlocks > 0 ? " after " + Blocks(*this) : std::string()) + ": nothing came for " +
               std::to_string(tries) +
               " waits in a row; check the cable, power-cycle the device and run the " +
               Again(*this) + " again" + (Left(*this).empty() ? "" : " (" + Left(*this) + ")");
      return "the device stopped answering at " + Hex(address, 5) + " after " +
             (ofBlocks > 0 ? Blocks(*this) + " (" + std::to_string(tries) + " tries)"
                           : std::to_string(tries) + " tries") +
             ": check the cable and run the " + Again(*this) + " again" +
             (Left(*this).empty() ? "" : " (" + Left(*this) + ")");
    case TReason::NotAcknowledged:
      return "the device did not acknowledge the erase: check the cable and run it again";
    case TReason::CompareFailed:
      // Nothing was written: the bytes came whole through the blocks' checksums, so the device
      // holds other bytes there; the cable is not the cause.
      if (offset >= 0 && command == "verify")
        return "the device holds other firmware: run the update (the read-back differs from the "
               "image at offset " +
               std::to_string(offset) + " (" + Hex(static_cast<uint32_t>(offset), 5) + "))";
      if (offset >= 0)
        return "the device does not hold the image: the read-back differs at offset " +
               std::to_string(offset) + " (" + Hex(static_cast<uint32_t>(offset), 5) +
               "); check the cable and run the " + Again(*this) + " again";
      return "the read-back could not be made or read" +
             (detail.empty() ? std::string() : " (" + detail + ")") +
             ": check that the image's folder is writable and run the " + Again(*this) + " again";
    case TReason::NotRunning:
      return std::string(command == "verify" ? "" : "written and verified, but ") + "the device " +
             (detail.empty() ? std::string() : "on " + detail + " ") +
             (command == "verify" ? "holds the image but " : "") +
             "does not start it (no answer to the status request within " +
             std::to_string(kRunCheckMaxMs / 1000) +
             " s after the run request): wrong image for this hardware, or the device needs a "
             "power cycle";
    case TReason::ImageUnusable:
    case TReason::FileUnusable:
    case TReason::NoSuchRegion:
      return detail;
    case TReason::FileFailed:
      return std::string(writing ? "could not write " : "could not read ") +
             (readBack ? "the read-back file " : "") + file + " at " + Hex(address, 5) +
             (system.empty() ? std::string() : " (" + system + ")") +
             (writing ? ": make room on the disk or check the drive, then run the "
                      : ": check the file and its drive, then run the ") +
             Again(*this) + " again" +
             (FileOf(*this) == TJobFile::Reads ? " (the region is only partly written)" : "");
    case TReason::Internal:
      return "the tool failed inside the " + JobNoun() + " (" + detail +
             "): run it again; if it keeps failing, report it with the trace";
    case TReason::Cancelled:
      if (!detail.empty()) return detail;
      if (!job || readBack) return "stopped by the user";
      switch (JobKindRow(*job).file) {
        case TJobFile::Creates:
          return file + " holds the blocks read so far (" + Blocks(*this) + ")";
        case TJobFile::Reads:
          return "the region is only partly written (" + Blocks(*this) + ")";
        case TJobFile::None:
          return "the " + JobNoun() + " may not have finished; run it again";
      }
      return "stopped by the user";
  }
  return "unknown failure";
}
