// Whether an existing file is a journal of a given kind, told from bounded looks at its first and
// last bytes, before anything is appended or cut: a file that is something else (a table, a
// firmware image) is left as it was.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace plat {
// Enough for a first line, and for the last lines with a cut one: a writer keeps its lines
// shorter than kJournalLineMost. A huge file is never read whole; the lines between the two looks
// are not looked at.
constexpr size_t kJournalHeadLook = size_t{1} << 20;
constexpr size_t kJournalTailLook = size_t{1} << 20;
constexpr size_t kJournalLineMost = kJournalHeadLook - 1;  // with its line end, the head look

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

// The calls of an OS on an existing journal that the look needs.
struct TJournalCalls {
  std::function<bool(std::string& into, size_t n, uint64_t at)> readAt;  // exactly n bytes
  std::function<bool(uint64_t size)> cutTo;             // shortened to size, on the disk
  std::function<std::string(const char* what)> failed;  // the sentence of the call that failed
};

// Looks at the first and the last bytes of a journal of size bytes (never the whole of a large
// file): a file of another kind is left as it is (false, foreign set), a last line of ours cut
// short is cut away. False with one sentence in reason.
bool CutToWholeLine(const TJournalCalls& calls, const std::string& path, const TJournalKind* kind,
                    uint64_t size, bool& foreign, std::string& reason);
}  // namespace plat
