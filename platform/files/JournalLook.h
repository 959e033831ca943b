// Whether an existing file is a journal of a given kind, told from bounded looks at its first and
// last bytes, before anything is appended or cut: a file that is something else (a table, a
// firmware image) is left as it was.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace plat {
// Enough for a first line, and for the last lines with a cut one: a journal's lines are far
// shorter. A huge file is never read whole; the lines between the two looks are not looked at.
constexpr size_t kJournalHeadLook = size_t{64} << 10;
constexpr size_t kJournalTailLook = size_t{1} << 20;

struct TJournalKind {
  const char* name;    // "a record file of qxflash"
  const char* line;    // "a record line"
  const char* advice;  // what to do with a file that is not one: "give --record another name"
  bool (*isLine)(std::string_view line);  // a whole line (without its newline) is one of ours
  std::string_view begins;                // how each line of ours begins, '#' for any digit
};

struct TJournalLook {
  bool ours = false;
  uint64_t keep = 0;  // the size to keep: the file's, or where a cut last line of ours begins
  std::string why;    // not ours: what shows it ("its line 1 is not a record line")
};

// size: the file's. tail: its last bytes (up to kJournalTailLook) from tailFrom; head: its first
// bytes (up to kJournalHeadLook), needed only when tailFrom > 0. Without a kind every line is
// taken and a cut last line is cut, unless the file holds no line end at all.
TJournalLook LookAtJournal(const TJournalKind* kind, uint64_t size, std::string_view head,
                           uint64_t tailFrom, std::string_view tail);
}  // namespace plat
