// The open of a journal, one place for every OS: what the name holds is looked at first.
#include "files/Journal.h"

#include "files/Files.h"

namespace plat {
std::unique_ptr<TJournal> TJournal::Open(const std::string& path, std::string& reason,
                                         const TJournalKind* kind, bool* foreign) {
  bool notOurs = false;
  if (foreign) *foreign = false;
  if (!RegularOrAbsent(path, reason)) return nullptr;
  std::unique_ptr<TJournal> j(OpenOs(path, kind, notOurs, reason));
  if (foreign) *foreign = notOurs;
  if (j) j->path_ = path;
  return j;
}
}  // namespace plat
