// The link worker's jobs and the single jobs a user can start, as one table: a new kind of job
// is a row here, a step in the worker (an exhaustive switch: the build fails without it) and a
// command in the simulated device. Header-only, below every layer.
#pragma once

#include <cstdint>
#include <string_view>

#include "MemoryMap.h"

// Wire command codes of the bootloader's frames.
constexpr uint8_t cmdWrite = 0x02;
constexpr uint8_t cmdRead = 0x03;
constexpr uint8_t cmdErase = 0x04;
constexpr uint8_t cmdRun = 0x41;
constexpr uint8_t cmdBootVersion = 0x50;

// Job codes of the worker's FJob; the diagnostics label shows them as numbers.
enum class TJobCode : int32_t {
  jobIdle = 0,
  jobErase = 4,
  jobRead = 5,
  jobWrite = 6,
  jobStop = 7,
  jobProtect = 10,
  jobRun = 65,
};

constexpr int32_t JobNumber(TJobCode code) { return static_cast<int32_t>(code); }

// Answers of the worker's start operations. Anything but startOK means nothing was started.
enum class TStartAnswer : int32_t {
  startOK = 1,
  startBusy = -1,     // a job runs, or its last step has not finished yet
  startNoFile = -2,   // the job's file cannot be created or opened
  startNoRange = -3,  // no such region, empty file, or past the region's end
};

// The single jobs a user starts (the window's context menu, qxflash's commands).
enum class TJobKind { Read, Write, Erase };

enum class TJobFile {
  None,     // the job has no file
  Creates,  // the region's bytes go into it (replaced)
  Reads,    // its bytes go into the region from its first address
};

struct TJobKindRow {
  TJobKind kind;
  std::string_view name;  // qxflash's command, the menu's word
  std::string_view noun;  // in messages: "the read stopped at ..."
  TJobFile file;
  bool takesRegion;          // false: the whole target (erase)
  TJobCode code;             // the worker's job
  uint8_t cmd;               // its wire command
  std::string_view summary;  // one line of qxflash's usage
};

inline constexpr TJobKindRow kJobKinds[] = {
    {TJobKind::Read, "read", "read", TJobFile::Creates, true, TJobCode::jobRead, cmdRead,
     "read a whole memory region of the device into FILE (raw bytes, replaced)"},
    {TJobKind::Write, "write", "write", TJobFile::Reads, true, TJobCode::jobWrite, cmdWrite,
     "write FILE into a memory region from its first address"},
    {TJobKind::Erase, "erase", "erase", TJobFile::None, false, TJobCode::jobErase, cmdErase,
     "erase target 1"},
};

constexpr const TJobKindRow& JobKindRow(TJobKind kind) {
  for (const TJobKindRow& r : kJobKinds)
    if (r.kind == kind) return r;
  return kJobKinds[0];  // unreachable: every kind has its row (checked below)
}

constexpr const TJobKindRow* FindJobKind(std::string_view name) {
  for (const TJobKindRow& r : kJobKinds)
    if (r.name == name) return &r;
  return nullptr;
}

// Whether a job of this kind can run on target/region. Erase takes its one target whole.
constexpr bool JobFits(TJobKind kind, int32_t target, int32_t region) {
  const TJobKindRow& row = JobKindRow(kind);
  if (!row.takesRegion) {
    const TTarget* t = FindTarget(target);
    return t && t->erasable;
  }
  return FindRegion(target, region) != nullptr;
}

static_assert(JobKindRow(TJobKind::Read).kind == TJobKind::Read &&
              JobKindRow(TJobKind::Write).kind == TJobKind::Write &&
              JobKindRow(TJobKind::Erase).kind == TJobKind::Erase);
static_assert(JobFits(TJobKind::Erase, kEraseTarget, 0) && !JobFits(TJobKind::Erase, 0, 0));
