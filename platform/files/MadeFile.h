// A file the tool makes for itself (the read-back of an update), read back through its own
// handle and removed only while its name still leads to it: whoever can write the folder may
// rename the file or put a link in its place, and changes neither what is read nor what is
// removed.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

namespace plat {
class TMadeFile {
 public:
  // Creates path exclusively: nothing under the name (a file, a link) is followed or replaced.
  // nullptr with errno / GetLastError() in osError (EEXIST, ERROR_FILE_EXISTS: the name is taken).
  static std::unique_ptr<TMadeFile> CreateAt(const std::string& path, int& osError);
  // A new file in folder (ending with its delimiter) under a name nobody can tell beforehand:
  // prefix, random characters from the system's source, suffix; a name that is taken is never
  // used, another is drawn.
  static std::unique_ptr<TMadeFile> CreateIn(const std::string& folder, const std::string& prefix,
                                             const std::string& suffix, int& osError);
  ~TMadeFile();  // Remove()
  TMadeFile(const TMadeFile&) = delete;
  TMadeFile& operator=(const TMadeFile&) = delete;

  const std::string& Path() const { return path_; }
  // A stream of its own on the same open file, for writing at its start; the caller closes it.
  // nullptr with osError when the system gives none.
  std::FILE* Writer(int& osError);
  // A stream of its own on the same open file, at its start, for reading; the caller closes it.
  std::FILE* Reader(int& osError);
  // Removes the file if it is still there under its name, and closes it; a name that leads to
  // anything else now is left as it is. Once only; later calls do nothing.
  void Remove();

  struct TOs;

 private:
  TMadeFile(std::string path, std::unique_ptr<TOs> os);
  std::string path_;
  std::unique_ptr<TOs> os_;
};
}  // namespace plat
