/*
 * Words a finished activity for people and scripts: a typed result goes in, one plain English line
 * comes out. The heart is a table with a row for each reason, holding its record name and the
 * function that builds its line; the reason's numeric value is the row's index, which compile-time
 * checks guard. Small helpers build the phrases that several rows share, such as where a job
 * stopped, how far it got and what to run again. Errors of the serial layer enter through a
 * conversion that fills in the port reasons. The wording functions only read the result, so a
 * caller must set its fields before asking for the text.
 */
#include "Result.h"

#include <cstdio>
#include <iterator>

#include "Handshake.h"
#include "serial/CommInt.h"

// digits is a minimum width, padded with zeros: Hex(0x8000, 5) gives "0x08000", while a wider
// value keeps all its digits. The buffer has room for widths up to 13 with the "0x" and the final
// zero byte.
std::string Hex(uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*X", digits, static_cast<unsigned>(value));
  return text;
}

// Only the reason, the sentence and the system's code are filled in. Which job met the failure,
// and at what address, is for the caller to add afterwards, as TSession::JobResult() does; until
// jobAt is set, At() adds nothing to the sentence.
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
    // An open that was given up on request is no port failure: it takes the Cancelled reason,
    // whose wording does not use the sentence stored in system below.
    case ECommError::Kind::Cancelled:
      r.reason = TReason::Cancelled;
      break;
    // A kind without a case of its own lands here, so the result still carries a reason and the
    // serial layer's sentence tells the rest.
    default:
      r.reason = TReason::PortOther;
      break;
  }
  r.system = e.what();
  r.osError = e.OsError();
  return r;
}

namespace {
// The noun follows the total, not the count done: "1 of 1 block", but "1 of 8 blocks".
std::string Blocks(const TResult& r) {
  return std::to_string(r.blocks) + " of " + std::to_string(r.ofBlocks) +
         (r.ofBlocks == 1 ? " block" : " blocks");
}
// What the job does with its file; None for no job, and for the read-back (its file is gone).
TJobFile FileOf(const TResult& r) {
  // job is tested before it is dereferenced, since a result from outside any job holds none.
  return r.job && !r.readBack ? JobKindRow(*r.job).file : TJobFile::None;
}
// What a job that stopped early left behind.
std::string Left(const TResult& r) {
  // Empty when there is nothing to tell; callers test for that before they add a comma or brackets
  // around it.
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
  // A read-back is a step and nothing a user can start, so its own noun would be useless advice
  // here.
  return r.readBack ? "update" : r.JobNoun();
}
// Where a job met a failing port, said before the port's own sentence.
std::string At(const TResult& r) {
  // For a write this gives, say, "the write stopped at 0x08000 after 3 of 8 blocks, the region is
  // only partly written: ", ready for the port's sentence to follow.
  if (!r.jobAt) return "";
  std::string at = "the " + r.JobNoun() + " stopped at " + Hex(r.address, 5);
  // A job without a region leaves ofBlocks at 0; the count is then left out rather than shown as
  // "0 of 0 blocks".
  if (r.ofBlocks > 0) at += " after " + Blocks(r);
  if (!Left(r).empty()) at += ", " + Left(r);
  return at + ": ";
}
}  // namespace

std::string TResult::JobNoun() const {
  // Tested before job, because a failed read-back can carry the kind of its worker job as well and
  // would be named after that.
  if (readBack) return "read-back";
  return job ? std::string(JobKindRow(*job).noun) : std::string("job");
}

namespace {
std::string PortText(const TResult& r) {
  if (!r.system.empty()) return At(r) + r.system;
  return At(r) + "the serial port failed: reconnect the device and try again";
}

// The detail is the whole line here, so whoever fails with one of these reasons must put both the
// cause and the advice into it.
std::string DetailText(const TResult& r) { return r.detail; }

// The flags choose the advice, noisy before silent. With neither set the device did send
// something, but the block still failed too often.
std::string GivenUpText(const TResult& r) {
  const std::string left = Left(r).empty() ? "" : " (" + Left(r) + ")";
  if (r.noisy)
    return "the line to the device at " + Hex(r.address, 5) +
           " never went quiet (something keeps sending): check the cable, the device server "
           "and the network, then run the " +
           Again(r) + " again" + left;
  if (r.silent)
    return "the device stopped answering at " + Hex(r.address, 5) +
           (r.ofBlocks > 0 ? " after " + Blocks(r) : std::string()) + ": nothing came for " +
           std::to_string(r.tries) +
           " waits in a row; check the cable, power-cycle the device and run the " + Again(r) +
           " again" + left;
  // With a known total the tries go in brackets, "after 3 of 8 blocks (5 tries)"; without one they
  // stand alone, "after 5 tries".
  return "the device stopped answering at " + Hex(r.address, 5) + " after " +
         (r.ofBlocks > 0 ? Blocks(r) + " (" + std::to_string(r.tries) + " tries)"
                         : std::to_string(r.tries) + " tries") +
         ": check the cable and run the " + Again(r) + " again" + left;
}

std::string CompareText(const TResult& r) {
  // Nothing was written: the bytes came whole through the blocks' checksums, so the device
  // holds other bytes there; the cable is not the cause.
  if (r.offset >= 0 && r.command == "verify")
    return "the device holds other firmware: run the update (the read-back differs from the "
           "image at offset " +
           std::to_string(r.offset) + " (" + Hex(static_cast<uint32_t>(r.offset), 5) + "))";
  // Offset 0 is a real difference in the first byte, hence >= 0. An offset of 4660 reads "offset
  // 4660 (0x01234)"; the cast loses nothing, as the session reads back no more than INT32_MAX
  // bytes.
  if (r.offset >= 0)
    return "the device does not hold the image: the read-back differs at offset " +
           std::to_string(r.offset) + " (" + Hex(static_cast<uint32_t>(r.offset), 5) +
           "); check the cable and run the " + Again(r) + " again";
  return "the read-back could not be made or read" +
         (r.detail.empty() ? std::string() : " (" + r.detail + ")") +
         ": check that the image's folder is writable and run the " + Again(r) + " again";
}

std::string CancelledText(const TResult& r) {
  if (!r.detail.empty()) return r.detail;
  // A read-back's file is deleted, so its blocks are not worth reporting to the user.
  if (!r.job || r.readBack) return "stopped by the user";
  switch (JobKindRow(*r.job).file) {
    case TJobFile::Creates:
      return r.file + " holds the blocks read so far (" + Blocks(r) + ")";
    case TJobFile::Reads:
      return "the region is only partly written (" + Blocks(r) + ")";
    case TJobFile::None:
      return "the " + r.JobNoun() + " may not have finished; run it again";
  }
  return "stopped by the user";
}

// Every reason once, in the order of TReason: its name in the record and its line.
using R = TResult;
// Captureless lambdas convert to the plain function pointers a constexpr table can hold. Those
// returning bare literals spell out std::string, since the deduced const char* would not match the
// row's type.
constexpr TReasonRow kReasons[] = {
    {TReason::None, "None", [](const R&) -> std::string { return "done"; }},
    {TReason::Refused, "Refused",
     [](const R& r) {
       // With the session's detail this reads "an update is running: wait until it has ended, then
       // try again".
       return (r.detail.empty() ? std::string("the link is busy") : r.detail) +
              ": wait until it has ended, then try again";
     }},
    {TReason::NoLink, "NoLink",
     [](const R&) -> std::string {
       return "no link to the device is up: connect to the device first";
     }},
    {TReason::PortNoSuchPort, "PortNoSuchPort", PortText},
    {TReason::PortBusy, "PortBusy", PortText},
    {TReason::PortPermission, "PortPermission", PortText},
    {TReason::PortGone, "PortGone", PortText},
    {TReason::PortOther, "PortOther", PortText},
    {TReason::LinkNotOpen, "LinkNotOpen",
     [](const R& r) {
       return "the bootloader link could not open the port" +
              (r.system.empty() ? std::string(": unplug the device, plug it in again and retry")
                                : ": " + r.system);
     }},
    {TReason::LinkSlow, "LinkSlow",
     [](const R& r) {
       return "the port " + r.detail +
              " was still opening after the link's allowance: check the network and the device "
              "server, or that no other program is using it, and try again";
     }},
    {TReason::NotBackAfterBoot, "NotBackAfterBoot",
     [](const R& r) {
       // Whole seconds by integer division: a bound with a fraction would be shown rounded down.
       return "the device " + (r.detail.empty() ? std::string() : "on " + r.detail + " ") +
              "did not come back within " + std::to_string(kPortReturnMaxMs / 1000) +
              " s after the boot order (it leaves the USB bus to start its bootloader): check "
              "the cable and the hub, unplug the device, plug it in again and retry";
     }},
    {TReason::AnotherDevice, "AnotherDevice",
     [](const R& r) {
       // afterRun switches the opening, the time bound and the name of the order together; they
       // must stay in step, as each wait has its own limit.
       return (r.afterRun ? "the image was verified, but " : "") + r.detail +
              " is now another device (" + r.otherDevice + "); the analyzer (" + r.ownDevice +
              ") did not come back within " +
              std::to_string((r.afterRun ? kRunCheckMaxMs : kPortReturnMaxMs) / 1000) +
              " s after the " + (r.afterRun ? "run request" : "boot order") +
              ": nothing was sent to the other device; check the cable and the hub, unplug the "
              "analyzer, plug it in again and retry";
     }},
    {TReason::TwinDevices, "TwinDevices",
     [](const R& r) {
       // otherDevice holds the list of candidates here, not one device. The explicit std::string
       // is needed because two character pointers cannot be added.
       return (r.afterRun ? "the image was verified, but " : "") + std::string("the analyzer (") +
              r.ownDevice + ") left " + r.detail + " after the " +
              (r.afterRun ? "run request" : "boot order") +
              " and more than one unit now gives its serial number: " + r.otherDevice +
              "; nothing tells which one it is, so nothing was sent to either: unplug the other "
              "analyzers with that serial number and retry";
     }},
    {TReason::NoBootloader, "NoBootloader",
     [](const R& r) {
       const std::string on = r.detail.empty() ? std::string() : " on " + r.detail;
       // The application answered earlier on this port, so the advice is a power cycle and not a
       // doubt about the port.
       if (r.appLikely)
         return "no bootloader answered" + on +
                " after the boot order: the device most likely still runs its application "
                "firmware; power-cycle the device and try again";
       return "no bootloader answered" + on +
              ": check that this is the analyzer's port, power-cycle the device and try again";
     }},
    {TReason::Protected, "Protected",
     [](const R& r) {
       // The cast shows a negative word as its bits: -1 becomes 0xFFFFFFFF. Without a job the
       // check was made for a whole run, so "an update" is named.
       return "the device's protection word (" + Hex(static_cast<uint32_t>(r.word), 8) +
              ") does not allow " + (r.job ? "the " + r.JobNoun() : std::string("an update")) +
              ": the device is protected";
     }},
    {TReason::ProtectionNoAnswer, "ProtectionNoAnswer",
     [](const R& r) -> std::string {
       // Not the cable: the application firmware listens at another speed.
       if (r.noHandshake)
         return "no bootloader answered" + (r.detail.empty() ? std::string() : " on " + r.detail) +
                ": the device most likely runs its application firmware, which a link without "
                "handshake does not order into its bootloader";
       return "the device did not answer the protection read within 150 ms: check the cable, "
              "power-cycle the device and try again";
     }},
    {TReason::BlockGivenUp, "BlockGivenUp", GivenUpText},
    {TReason::NotAcknowledged, "NotAcknowledged",
     [](const R&) -> std::string {
       return "the device did not acknowledge the erase: check the cable and run it again";
     }},
    {TReason::CompareFailed, "CompareFailed", CompareText},
    {TReason::NotRunning, "NotRunning",
     [](const R& r) {
       // Any command but "verify", the empty one included, is worded as an update that has just
       // written the image.
       return std::string(r.command == "verify" ? "" : "written and verified, but ") +
              "the device " + (r.detail.empty() ? std::string() : "on " + r.detail + " ") +
              (r.command == "verify" ? "holds the image but " : "") +
              "does not start it (no answer to the status request within " +
              std::to_string(kRunCheckMaxMs / 1000) +
              " s after the run request): wrong image for this hardware, or the device needs a "
              "power cycle";
     }},
    {TReason::ImageUnusable, "ImageUnusable", DetailText},
    {TReason::FileUnusable, "FileUnusable", DetailText},
    {TReason::FileFailed, "FileFailed",
     [](const R& r) {
       // The address is given directly, since jobAt is not set for a file failure. The closing
       // note about the region appears only for a job that reads its file to write the device;
       // FileOf() rules it out for a read-back.
       return std::string(r.writing ? "could not write " : "could not read ") +
              (r.readBack ? "the read-back file " : "") + r.file + " at " + Hex(r.address, 5) +
              (r.system.empty() ? std::string() : " (" + r.system + ")") +
              (r.writing ? ": make room on the disk or check the drive, then run the "
                         : ": check the file and its drive, then run the ") +
              Again(r) + " again" +
              (FileOf(r) == TJobFile::Reads ? " (the region is only partly written)" : "");
     }},
    {TReason::Internal, "Internal",
     [](const R& r) {
       // Outside any job (no thread for a run): the run's own name, or none.
       const std::string where = r.job || r.readBack ? " inside the " + r.JobNoun()
                                 : r.command.empty() ? std::string()
                                                     : " in the " + r.command;
       return "the tool failed" + where + " (" + r.detail +
              "): run it again; if it keeps failing, report it with the trace";
     }},
    {TReason::NoSuchRegion, "NoSuchRegion", DetailText},
    {TReason::Cancelled, "Cancelled", CancelledText},
};

// Lookups index the table without searching, so a row out of place would give a reason another
// one's name and text. Evaluated at compile time, this stops the build instead.
constexpr bool InReasonOrder() {
  for (size_t i = 0; i < std::size(kReasons); ++i)
    if (static_cast<size_t>(kReasons[i].reason) != i) return false;
  return true;
}
static_assert(InReasonOrder(), "one row a reason, in the order of TReason");
// The order check alone would accept a table that lacks its last rows; the count catches that. It
// relies on Cancelled being the last reason, so a new one goes before it.
static_assert(std::size(kReasons) == static_cast<size_t>(TReason::Cancelled) + 1);
}  // namespace

// A value outside the table gets the row of Internal, so the reference is valid for any input.
const TReasonRow& ReasonRow(TReason reason) {
  const auto i = static_cast<size_t>(reason);
  return i < std::size(kReasons) ? kReasons[i] : kReasons[static_cast<size_t>(TReason::Internal)];
}

std::string TResult::Text() const {
  const auto i = static_cast<size_t>(reason);
  // Unlike ReasonRow(), an unknown value is not worded as Internal, whose line would speak of a
  // failure inside the tool.
  if (i >= std::size(kReasons)) return "unknown failure";
  return kReasons[i].text(*this);
}
