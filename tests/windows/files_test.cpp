// The read-back file is created exclusively with the Win32 call, not with fopen's "x" mode,
// which Windows' own C runtime does not know.
#include "files/Files.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <string>

namespace {
std::string TempName(const char* name) {
  char folder[MAX_PATH];
  ::GetTempPathA(MAX_PATH, folder);
  return std::string(folder) + name;
}

long SizeOf(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return -1;
  std::fseek(f, 0, SEEK_END);
  const long n = std::ftell(f);
  std::fclose(f);
  return n;
}
}  // namespace

TEST(Files, CreateNewFileMakesAnEmptyFileOnceAndNeverReplacesOne) {
  const std::string path = TempName("qx-create-new.b79");
  ::DeleteFileA(path.c_str());
  EXPECT_TRUE(plat::CreateNewFile(path));
  EXPECT_EQ(SizeOf(path), 0);
  EXPECT_FALSE(plat::CreateNewFile(path));

  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("kept", f);
  std::fclose(f);
  EXPECT_FALSE(plat::CreateNewFile(path));
  EXPECT_EQ(SizeOf(path), 4);  // what was there stays
  ::DeleteFileA(path.c_str());

  EXPECT_FALSE(plat::CreateNewFile(TempName("no-such-folder\\x.b79")));
}

// The one open of the tool's files: a device or a folder is refused and left alone, a plain file
// is emptied only once it is known to be one; one file by two names is the same file.
TEST(Files, OpenFileTakesOnlyPlainFilesAndSameFileKnowsOneFileByTwoNames) {
  const std::string path = TempName("qx-open-file.bin");
  const std::string folder = TempName("qx-open-folder");
  ::DeleteFileA(path.c_str());
  ::CreateDirectoryA(folder.c_str(), nullptr);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("kept", f);
  std::fclose(f);

  const struct {
    std::string name;
    plat::TOpenMode mode;
    const char* reason;
  } refused[] = {
      {"NUL", plat::TOpenMode::Replace, "is a device"},
      {folder, plat::TOpenMode::Replace, "is a folder"},
      {folder, plat::TOpenMode::Read, "is a folder"},
      {path, plat::TOpenMode::CreateNew, "already exists"},
      {TempName("qx-no-such.bin"), plat::TOpenMode::Read, "does not exist"},
  };
  for (const auto& c : refused) {
    plat::TOpened r = plat::OpenFile(c.name, c.mode);
    EXPECT_EQ(r.file, nullptr) << c.name;
    if (r.file) std::fclose(r.file);
    EXPECT_NE(r.reason.find(c.reason), std::string::npos) << r.reason;
  }
  EXPECT_EQ(SizeOf(path), 4);

  std::string reason;
  EXPECT_TRUE(plat::RegularOrAbsent(path, reason));
  EXPECT_FALSE(plat::RegularOrAbsent("NUL", reason));
  EXPECT_FALSE(plat::RegularOrAbsent(folder, reason));

  plat::TOpened r = plat::OpenFile(path, plat::TOpenMode::Replace);
  ASSERT_NE(r.file, nullptr) << r.reason;
  std::fclose(r.file);
  EXPECT_EQ(SizeOf(path), 0);

  const std::string base = path.substr(path.find_last_of('\\') + 1);
  const std::string dir = path.substr(0, path.size() - base.size());
  EXPECT_TRUE(plat::SameFile(path, dir + ".\\" + base));
  EXPECT_FALSE(plat::SameFile(path, folder));
  EXPECT_FALSE(plat::SameFile(path, TempName("qx-no-such.bin")));
  ::DeleteFileA(path.c_str());
  ::RemoveDirectoryA(folder.c_str());
}
