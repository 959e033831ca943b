// How an activity of the session ended: done, or the one reason why not, kept where it happened
// and passed up typed. Front ends word it with Text() (or their own words from the fields).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ImageFormat.h"
#include "JobKinds.h"

enum class TReason {
  None,                // done as asked
  Refused,             // the link is busy with something else: nothing started, nothing ended
  NoLink,              // no link to the bootloader is up
  PortNoSuchPort,      // the port does not exist (unplugged, wrong name)
  PortBusy,            // another program holds the port
  PortPermission,      // the user may not open the port
  PortGone,            // the device disappeared while the port was open
  PortOther,           // any other failure of the serial layer
  LinkNotOpen,         // the link worker could not open its port (port fields say why)
  LinkSlow,            // the link worker's port was still opening when the session gave up
  NotBackAfterBoot,    // the port went away after the boot order and did not come back: detail
  AnotherDevice,       // the name is another device's now; the run's device did not come back
  TwinDevices,         // more than one unit gives the device's serial: nothing tells which it is
  NoBootloader,        // no bootloader answered the boot-version request
  Protected,           // the protection word is neither 0 nor the product's marker
  ProtectionNoAnswer,  // the protection read was still unanswered when the word was judged
  BlockGivenUp,        // a block failed too often in a row: address, tries
  NotAcknowledged,     // the erase got no acknowledgement
  CompareFailed,       // the read-back differs from the image: offset (-1: read-back unusable)
  NotRunning,          // after the run request the application never answered: detail (port)
  ImageUnusable,       // the firmware image cannot be used: detail
  FileUnusable,        // a job's file cannot be created or opened: detail
  FileFailed,          // a job's file failed mid-job: file, system (the OS's sentence), address
  Internal,            // something went wrong inside the tool: detail
  NoSuchRegion,        // the target has no such region, or the file does not fit it
  Cancelled,           // the user stopped it
};

struct TResult {
  TReason reason = TReason::None;
  std::string system;    // the serial layer's own sentence (says what to do), for the port reasons
  int osError = 0;       // errno / GetLastError(), 0 when none
  uint32_t address = 0;  // BlockGivenUp, and a port that failed inside a job (jobAt set)
  bool jobAt = false;    // address names the block where a job stopped
  int tries = 0;         // BlockGivenUp
  bool silent = false;   // BlockGivenUp: nothing at all came from the device
  bool noisy = false;    // BlockGivenUp: the line never went quiet (the peer keeps sending)
  bool writing = false;  // FileFailed: the file was being written (else read)
  int64_t offset = -1;   // CompareFailed: first differing byte of the image, -1 when unknown
  int32_t word = 0;      // Protected: the word the device holds
  std::string detail;    // ImageUnusable, FileUnusable, NoSuchRegion, Refused: what and where
  // ImageUnusable: what the file plainly is instead of a raw image (Raw: another cause).
  TImageFormat format = TImageFormat::Raw;
  // AnotherDevice: the device now under the name, the run's device ("serial A1"), and whether
  // it left after the run request (else after the boot order). TwinDevices: otherDevice names
  // the candidates ("ttyACM1 (usb 1d50:6018 at 1-2), ttyACM2 (...)").
  std::string otherDevice, ownDevice;
  bool afterRun = false;
  // NoBootloader: the application firmware answered, then no bootloader after the boot order.
  bool appLikely = false;
  // ProtectionNoAnswer: on a link started without handshake, where a device that runs its
  // application firmware hears nothing it answers.
  bool noHandshake = false;
  // A single job that ended: which, its file, and how far it got.
  std::optional<TJobKind> job;
  bool readBack = false;  // the job was the read-back of an update or a verify (its file is gone)
  // The run the job was a step of ("update", "verify"): what to run again. Empty: the job itself.
  std::string command;
  std::string file;
  int blocks = 0;    // good blocks
  int ofBlocks = 0;  // blocks of the whole job

  bool Ok() const { return reason == TReason::None; }
  // One plain line: what went wrong and what to do.
  std::string Text() const;
  // The job as messages name it: "read", "write", "erase", "read-back"; "job" for none.
  std::string JobNoun() const;

  static TResult Fail(TReason reason, std::string detail = {}) {
    TResult r;
    r.reason = reason;
    r.detail = std::move(detail);
    return r;
  }
};

// Every reason once: its name in the record (the "kind" a script matches) and its plain line.
struct TReasonRow {
  TReason reason;
  std::string_view name;
  std::string (*text)(const TResult&);
};
const TReasonRow& ReasonRow(TReason reason);

// A port reason with the serial layer's sentence, from its error kind.
class ECommError;
TResult FromCommError(const ECommError& e);

std::string Hex(uint32_t value, int digits);
