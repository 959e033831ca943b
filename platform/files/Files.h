// File calls whose behaviour differs between the C runtimes, and the one way the tool opens the
// files it reads and writes (images, job files, traces): never blocking in the open, never
// replacing what it was not asked to, always with the system's reason when it cannot.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace plat {
// Names are UTF-8 everywhere inside the tool. On Windows they become UTF-16 at the system's calls
// (the ANSI code page cannot spell most names, and MinGW's narrow std::filesystem::path takes that
// code page); these two build and read paths from UTF-8 on every system.
inline std::filesystem::path PathOf(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}
inline std::string Utf8Of(const std::filesystem::path& path) {
  const std::u8string s = path.u8string();
  return std::string(s.begin(), s.end());
}

// Removes the file under path (not a folder); false when it could not.
bool RemoveFile(const std::string& path);

// Creates path empty, exclusively: false when anything (a file, a link, a folder) is already
// there under the name or it cannot be created. A link is never followed.
bool CreateNewFile(const std::string& path);

enum class TOpenMode {
  Read,       // an existing regular file, for reading
  Replace,    // a regular file for reading and writing, created or emptied
  CreateNew,  // a new file for writing; fails when anything is already under the name
};

struct TOpened {
  std::FILE* file = nullptr;  // nullptr when refused; the caller closes it
  int osError = 0;            // errno / GetLastError(), 0 when the refusal is ours
  std::string reason;         // one plain sentence with the path: why it cannot be used
};

// Opens path without ever blocking in the open: a FIFO, a device node, a folder or anything else
// that is not a regular file is refused before anything is read, written or emptied.
TOpened OpenFile(const std::string& path, TOpenMode mode);

// An existing regular file for reading (a job's source), reached through the user's own links
// only: a link that belongs to another user is refused, for it may lead to any file the user may
// read; the file reached is opened without following a link. Windows: as OpenFile(Read).
TOpened OpenSource(const std::string& path);

// A new regular file for writing that takes the name's place (a trace, a read job's file): made
// beside the name under a name of its own and renamed over it at once, so that whatever was under
// the name, a file or a link and what the link leads to, is left as it was; only the name leads to
// the new file. A folder, a pipe or a device under the name is refused. A folder that others may
// write but only its owner rules (sticky, another user's) is refused: anyone may have put the name
// there. Where the folder takes no new file but the name is a plain file, that file is emptied,
// opened without following a link.
TOpened ReplaceWithNewFile(const std::string& path);

// Looks without opening anything or creating anything: true when path leads (links followed) to
// a regular file or to nothing; false with the sentence OpenFile would refuse it with when a
// folder, a pipe, a device or anything else is there.
bool RegularOrAbsent(const std::string& path, std::string& reason);

// True when both names lead to one and the same existing file (device and inode, or volume and
// file index), whatever the names; false when either does not exist.
bool SameFile(const std::string& a, const std::string& b);

// The system's sentence for an errno / GetLastError() value.
std::string FileErrorText(int osError);
}  // namespace plat
