// Exit status of qxflash, and the status of a result. Documented in the usage text.
#pragma once

#include "Result.h"

enum Exit {
  kExitOk = 0,
  kExitUsage = 1,
  kExitImage = 2,       // the firmware file or the job's file cannot be used
  kExitPort = 3,        // the port cannot be opened or failed
  kExitNotInBoot = 4,   // no bootloader answered
  kExitProtected = 5,   // the protection word forbids it
  kExitVerify = 6,      // the device does not hold the image
  kExitJob = 7,         // a single job did not run to its end
  kExitSomeFailed = 8,  // several devices: at least one does not hold the image
  kExitNotRunning = 9,  // verified, but the new firmware does not answer
  kExitInterrupted = 130,
};

// What the command was doing decides a few codes: a job that stopped early is 7, an update
// that did not end with the image in the device is 6.
enum class TCommandKind { Update, Job };

inline int ExitFor(const TResult& r, TCommandKind kind) {
  switch (r.reason) {
    case TReason::None:
      return kExitOk;
    case TReason::PortNoSuchPort:
    case TReason::PortBusy:
    case TReason::PortPermission:
    case TReason::PortGone:
    case TReason::PortOther:
      return kind == TCommandKind::Job && r.jobAt ? kExitJob : kExitPort;
    case TReason::LinkNotOpen:
    case TReason::LinkSlow:
    case TReason::NotBackAfterBoot:  // as a port that is not there
      return kExitPort;
    case TReason::AnotherDevice:
    case TReason::TwinDevices:  // after the run request: the image is in, the start unseen
      return r.afterRun ? kExitNotRunning : kExitPort;
    case TReason::NoBootloader:
      return kExitNotInBoot;
    case TReason::Protected:
    case TReason::ProtectionNoAnswer:
      return kExitProtected;
    case TReason::ImageUnusable:
    case TReason::FileUnusable:
    case TReason::FileFailed:
      return kExitImage;
    case TReason::Cancelled:
      return kExitInterrupted;
    case TReason::NoSuchRegion:
      return kExitImage;  // a file larger than its region
    case TReason::CompareFailed:
      return kExitVerify;
    case TReason::NotRunning:
      return kExitNotRunning;
    case TReason::BlockGivenUp:
    case TReason::NotAcknowledged:
    case TReason::Internal:
    case TReason::Refused:
    case TReason::NoLink:
      return kind == TCommandKind::Job ? kExitJob : kExitVerify;
  }
  return kExitJob;
}
