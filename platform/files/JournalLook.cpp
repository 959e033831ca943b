/*
 * Judges from a file's size and its first and last bytes whether it is a journal, and cuts away a
 * last line that never got its newline. CutToWholeLine reads the bytes through the OS's calls and
 * hands them to LookAtJournal, which touches no file and answers with a verdict and a size to
 * keep. Only a verdict of ours with a smaller size leads to a cut, so a foreign file is refused
 * before anything in it changes.
 */
#include "files/JournalLook.h"

namespace plat {
namespace {
bool Whole(const TJournalKind* kind, std::string_view line) { return !kind || kind->isLine(line); }

// A line cut short may have stopped anywhere, even inside its first key.
bool BeginsAsOurs(const TJournalKind* kind, std::string_view cut) {
  if (!kind) return true;
  const std::string_view b = kind->begins;
  // Compares only as far as the shorter of the two reaches: with begins "n=##", the cuts "n",
  // "n=4" and "n=42 ab" pass and "n=x" does not.
  for (size_t i = 0; i < cut.size() && i < b.size(); ++i)
    if (b[i] == '#' ? cut[i] < '0' || cut[i] > '9' : cut[i] != b[i]) return false;
  return true;
}

std::string Noun(const TJournalKind* kind) { return kind ? kind->line : "a line of it"; }

std::string Amount(size_t bytes) {
  if (bytes >= (size_t{1} << 20)) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes >> 10) + " KiB";
}
}  // namespace

TJournalLook LookAtJournal(const TJournalKind* kind, uint64_t size, std::string_view head,
                           uint64_t tailFrom, std::string_view tail) {
  TJournalLook look;
  look.keep = size;
  // A refusal leaves keep at the full size, since keep is lowered only after the last check.
  auto notOurs = [&](std::string why) {
    look.why = std::move(why);
    return look;
  };
  if (size == 0) {
    look.ours = true;
    return look;
  }
  std::string_view lines = tail;  // from a line's start
  uint64_t linesFrom = tailFrom;
  if (tailFrom > 0) {
    const size_t first = head.find('\n');
    if (first == std::string_view::npos)
      return notOurs("its first " + Amount(head.size()) + " hold no line end");
    if (!Whole(kind, head.substr(0, first))) return notOurs("its first line is not " + Noun(kind));
    const size_t start = tail.find('\n');  // the look began inside a line
    if (start == std::string_view::npos)
      return notOurs("its last " + Amount(tail.size()) + " hold no line end");
    lines = tail.substr(start + 1);
    // With tailFrom 1000 and the first newline at index 5 of tail, the whole lines begin at offset
    // 1006.
    linesFrom = tailFrom + start + 1;
  }
  const size_t lastEnd = lines.rfind('\n');
  const size_t cutAt = lastEnd == std::string_view::npos ? 0 : lastEnd + 1;
  int number = 1;  // counted from the file's start when the look holds it all
  for (size_t at = 0; at < cutAt; ++number) {
    const size_t end = lines.find('\n', at);
    if (!Whole(kind, lines.substr(at, end - at)))
      return notOurs((tailFrom == 0 ? "its line " + std::to_string(number)
                                    : std::string("one of its last lines")) +
                     " is not " + Noun(kind));
    at = end + 1;
  }
  const std::string_view cut = lines.substr(cutAt);
  if (!cut.empty()) {
    // Without a kind only a newline marks a file of lines; going on would set keep to 0 and empty
    // the file.
    if (cutAt == 0 && tailFrom == 0 && !kind) return notOurs("it holds no whole line");
    if (!BeginsAsOurs(kind, cut))
      return notOurs(cutAt == 0 && tailFrom == 0
                         ? "it holds no line end and does not begin as " + Noun(kind) + " does"
                         : "its last line has no line end and is not " + Noun(kind));
    // For the 6 bytes "a\nb\ncd" cutAt is 4: "cd" goes and 4 bytes stay.
    look.keep = linesFrom + cutAt;
  }
  look.ours = true;
  return look;
}
bool CutToWholeLine(const TJournalCalls& calls, const std::string& path, const TJournalKind* kind,
                    uint64_t size, bool& foreign, std::string& reason) {
  const uint64_t from = size > kJournalTailLook ? size - kJournalTailLook : 0;
  std::string head, tail;
  // The head is read only when the file is larger than the tail look, so its 64 KiB lie within the
  // file.
  if (!calls.readAt(tail, static_cast<size_t>(size - from), from) ||
      (from > 0 && !calls.readAt(head, kJournalHeadLook, 0))) {
    reason = calls.failed("cannot be read");
    return false;
  }
  const TJournalLook look = LookAtJournal(kind, size, head, from, tail);
  if (!look.ours) {
    foreign = true;
    reason = path + " is not " + (kind ? kind->name : "a file of lines") + ": " + look.why + "; " +
             (kind ? kind->advice : "give another name");
    return false;
  }
  if (look.keep == size) return true;
  if (!calls.cutTo(look.keep)) {
    reason = calls.failed("cannot be cut back to its last whole line");
    return false;
  }
  return true;
}
}  // namespace plat
