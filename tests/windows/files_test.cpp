// The read-back file is created exclusively with the Win32 call, not with fopen's "x" mode,
// which Windows' own C runtime does not know.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <string>

#include "Files.h"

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
