// The read-back file is created exclusively with the Win32 call, not with fopen's "x" mode,
// which Windows' own C runtime does not know.
#include "files/Files.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "files/Journal.h"
#include "files/MadeFile.h"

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

// The read-back file is the tool's while it is open: nobody renames or removes it (no
// FILE_SHARE_DELETE), it reads back what was written, and it goes through its own handle.
TEST(Files, AMadeFileKeepsItsNameReadsItsBytesAndGoesThroughItsHandle) {
  const std::string path = TempName("qx-made.b79");
  ::DeleteFileA(path.c_str());
  int err = 0;
  auto made = plat::TMadeFile::CreateAt(path, err);
  ASSERT_TRUE(made) << err;
  EXPECT_FALSE(plat::TMadeFile::CreateAt(path, err));
  std::FILE* w = made->Writer(err);
  ASSERT_NE(w, nullptr) << err;
  ASSERT_EQ(std::fwrite("held", 1, 4, w), 4u);
  ASSERT_EQ(std::fclose(w), 0);
  const std::string moved = TempName("qx-made-moved.b79");
  EXPECT_FALSE(::MoveFileExA(path.c_str(), moved.c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_FALSE(::DeleteFileA(path.c_str()));
  std::FILE* r = made->Reader(err);
  ASSERT_NE(r, nullptr) << err;
  char back[8] = {};
  EXPECT_EQ(std::fread(back, 1, sizeof back, r), 4u);
  std::fclose(r);
  EXPECT_EQ(std::string(back), "held");
  made->Remove();
  EXPECT_EQ(SizeOf(path), -1);

  // Drawn names: each one new, with the prefix and the suffix asked for.
  char folder[MAX_PATH];
  ::GetTempPathA(MAX_PATH, folder);
  auto a = plat::TMadeFile::CreateIn(folder, "USB1-", ".b79", err);
  auto b = plat::TMadeFile::CreateIn(folder, "USB1-", ".b79", err);
  ASSERT_TRUE(a && b) << err;
  EXPECT_NE(a->Path(), b->Path());
  EXPECT_EQ(a->Path().rfind(std::string(folder) + "USB1-", 0), 0u) << a->Path();
  EXPECT_EQ(a->Path().substr(a->Path().size() - 4), ".b79");
  const std::string gone = a->Path();
  a.reset();
  EXPECT_EQ(SizeOf(gone), -1);
}

// A trace replaces its name with a new file renamed over it.
TEST(Files, ReplaceFileTakesTheNamesPlace) {
  const std::string path = TempName("qx-replace.log");
  std::FILE* old = std::fopen(path.c_str(), "wb");
  ASSERT_NE(old, nullptr);
  std::fputs("an old trace, longer than the new one", old);
  std::fclose(old);
  plat::TOpened o = plat::ReplaceWithNewFile(path);
  ASSERT_NE(o.file, nullptr) << o.reason;
  std::fputs("new", o.file);
  ASSERT_EQ(std::fclose(o.file), 0);
  EXPECT_EQ(SizeOf(path), 3);
  ::DeleteFileA(path.c_str());
}

// Writers on handles of their own (as other processes would be), each opening the journal afresh
// for every line: the lock byte keeps the look and cut of one from cutting another's line, and
// the shared handles let all of them append: every line is there, and whole.
TEST(Files, JournalWritersOnTheirOwnHandlesLoseNoLine) {
  const std::string path = TempName("qx-journal-writers.jsonl");
  ::DeleteFileA(path.c_str());
  const plat::TJournalKind kind{"a test journal", "a test line", "give another name",
                                [](std::string_view l) {
                                  return l.size() > 6 && l.substr(0, 5) == "{\"t\":" &&
                                         l.back() == '}';
                                },
                                "{\"t\":"};
  constexpr int kWriters = 4, kRuns = 100;
  std::atomic<int> failed{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      for (int run = 0; run < kRuns; ++run) {
        std::string reason;
        std::unique_ptr<plat::TJournal> j = plat::TJournal::Open(path, reason, &kind);
        const std::string line = "{\"t\":" + std::to_string(w * kRuns + run) + ",\"pad\":\"" +
                                 std::string(900 + (run % 7) * 500, 'x') + "\"}";
        if (!j || !j->Append(line, reason)) {
          ADD_FAILURE() << reason;
          ++failed;
          return;
        }
      }
    });
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(failed.load(), 0);
  std::ifstream in(path, std::ios::binary);
  std::vector<bool> seen(kWriters * kRuns);
  for (std::string l; std::getline(in, l);) {
    ASSERT_TRUE(kind.isLine(l)) << l.substr(0, 80);
    seen.at(std::stoul(l.substr(5))) = true;
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), kWriters * kRuns);
  in.close();
  ::DeleteFileA(path.c_str());
}
