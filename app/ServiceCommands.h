// The main window's service menu: its entries, what each does, and on which target and region,
// as one table from which the window's context menu is built.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "JobKinds.h"
#include "MemoryMap.h"

// What an entry of the service menu does.
enum class TServiceAction {
  Separator,
  StartLink,    // the link without handshake: no job
  Read,         // the region into a file chosen in the save dialog
  Write,        // a file chosen in the open dialog into the region
  Erase,        // the whole target, once the user said yes
  Stop,         // ends the running job: no job of its own
  HeaderQuery,  // target 1's header, on the user-interface thread: no job
};

struct TServiceEntry {
  std::string_view label;  // empty: a separator
  int32_t target;          // of the job; the entries without a job have none
  int32_t region;
  TServiceAction action;
};

// The window's context menu ("ServiceMenu"), in its order. A job the window offers is a row.
inline constexpr TServiceEntry kServiceMenu[] = {
    {"Start the link without handshake", 0, 0, TServiceAction::StartLink},
    {},
    {"Read device memory to file...", 0, 0, TServiceAction::Read},
    {"Write file to device memory...", 0, 0, TServiceAction::Write},
    {},
    {"Read target 1, first 64 KB, to file...", 1, 0, TServiceAction::Read},
    {"Read target 1, second 64 KB, to file...", 1, 1, TServiceAction::Read},
    {"Write file to target 1, first 64 KB...", 1, 0, TServiceAction::Write},
    {"Write file to target 1, second 64 KB...", 1, 1, TServiceAction::Write},
    {"Erase target 1...", kEraseTarget, 0, TServiceAction::Erase},
    {},
    {"Stop the running job", 0, 0, TServiceAction::Stop},
    {"Send the target 1 header query", 0, 0, TServiceAction::HeaderQuery},
};

// The job an entry starts; the entries without a job have none.
constexpr std::optional<TJobKind> JobOf(TServiceAction action) {
  switch (action) {
    case TServiceAction::Read:
      return TJobKind::Read;
    case TServiceAction::Write:
      return TJobKind::Write;
    case TServiceAction::Erase:
      return TJobKind::Erase;
    case TServiceAction::Separator:
    case TServiceAction::StartLink:
    case TServiceAction::Stop:
    case TServiceAction::HeaderQuery:
      return std::nullopt;
  }
  return std::nullopt;
}

// Every entry's job fits the memory map, and only separators go without a label.
constexpr bool ServiceMenuFits() {
  for (const TServiceEntry& e : kServiceMenu) {
    if (e.label.empty() != (e.action == TServiceAction::Separator)) return false;
    const std::optional<TJobKind> job = JobOf(e.action);
    if (job && !JobFits(*job, e.target, e.region)) return false;
  }
  return true;
}
static_assert(ServiceMenuFits());
