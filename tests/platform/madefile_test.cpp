// Files the tool makes for itself and files named by the user, against whoever else may write
// their folder: a name renamed, replaced or planted changes neither what is read nor what is
// written or removed.
#include "files/MadeFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include "TestSupport.h"
#include "files/Files.h"
#include "files/Journal.h"

namespace fs = std::filesystem;
using plat::TMadeFile;
using qxtest::GetFile;
using qxtest::PutFile;

namespace {
constexpr uid_t kOtherUser = 65534;  // nobody

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

void Write(std::FILE* f, const std::string& s) {
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(s.data(), 1, s.size(), f), s.size());
  ASSERT_EQ(std::fclose(f), 0);
}

std::string ReadAll(std::FILE* f) {
  std::string s;
  char buf[64];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
  std::fclose(f);
  return s;
}
}  // namespace

// What the writer put in is what the reader gets, whatever was done to the name in between; the
// file is removed only while the name still leads to it.
TEST(MadeFile, ReadsItsOwnBytesAndRemovesOnlyItself) {
  enum class TRacer { None, RenamedAway, FileOverIt, LinkOverIt };
  for (TRacer racer : {TRacer::None, TRacer::RenamedAway, TRacer::FileOverIt, TRacer::LinkOverIt}) {
    SCOPED_TRACE(static_cast<int>(racer));
    qxtest::TempDir dir;
    const std::string name = dir / "USB1.b79";
    const std::string planted = dir / "copy.sim";
    PutFile(planted, Bytes("the image"));
    int err = 0;
    auto made = TMadeFile::CreateAt(name, err);
    ASSERT_TRUE(made) << err;
    Write(made->Writer(err), "what the device holds");
    switch (racer) {
      case TRacer::None:
        break;
      case TRacer::RenamedAway:
        fs::rename(name, dir / "moved.b79");
        break;
      case TRacer::FileOverIt:
        fs::copy_file(planted, dir / "racer.tmp");
        fs::rename(dir / "racer.tmp", name);
        break;
      case TRacer::LinkOverIt:
        fs::create_symlink(planted, dir / "racer.lnk");
        fs::rename(dir / "racer.lnk", name);
        break;
    }
    std::FILE* reader = made->Reader(err);
    ASSERT_NE(reader, nullptr) << err;
    EXPECT_EQ(ReadAll(reader), "what the device holds");
    made->Remove();
    std::error_code ec;
    EXPECT_EQ(fs::exists(fs::symlink_status(name, ec)),
              racer == TRacer::FileOverIt || racer == TRacer::LinkOverIt);
    EXPECT_EQ(GetFile(planted), Bytes("the image"));  // a link's target is never touched
    if (racer == TRacer::FileOverIt) {
      EXPECT_EQ(GetFile(name), Bytes("the image"));
    }
  }
}

// Nothing under the name is followed or replaced: a file, a link, a dangling link.
TEST(MadeFile, ATakenNameIsNeverUsed) {
  qxtest::TempDir dir;
  const std::string target = dir / "target";
  PutFile(target, Bytes("kept"));
  fs::create_symlink(target, dir / "link");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  for (const char* n : {"target", "link", "dangling"}) {
    int err = 0;
    EXPECT_FALSE(TMadeFile::CreateAt(dir / n, err)) << n;
    EXPECT_EQ(err, EEXIST) << n;
  }
  EXPECT_EQ(GetFile(target), Bytes("kept"));
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

// In a folder everyone writes, names nobody can tell beforehand, private to the user, and every
// one a new file: names planted in the shape the tool used to take block nothing.
TEST(MadeFile, NamesInTheTemporaryFolderAreDrawnAndPrivate) {
  qxtest::TempDir dir;
  for (int i = 0; i < 20; ++i) PutFile(dir / ("USB1-" + std::to_string(i) + ".b79"), Bytes("x"));
  std::set<std::string> names;
  std::vector<std::unique_ptr<TMadeFile>> held;
  for (int i = 0; i < 20; ++i) {
    int err = 0;
    auto made = TMadeFile::CreateIn(dir.path().string() + "/", "USB1-", ".b79", err);
    ASSERT_TRUE(made) << err;
    const std::string file = fs::path(made->Path()).filename();
    EXPECT_EQ(file.rfind("USB1-", 0), 0u) << file;
    EXPECT_EQ(fs::path(file).extension(), ".b79") << file;
    EXPECT_GE(file.size(), std::string("USB1-XXXXXX.b79").size()) << file;
    struct stat st {};
    ASSERT_EQ(::stat(made->Path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
    EXPECT_EQ(st.st_size, 0) << file;
    names.insert(file);
    held.push_back(std::move(made));
  }
  EXPECT_EQ(names.size(), 20u);
  held.clear();
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 20);
}

// A trace replaces its name: a link there is replaced, and the file it led to, someone else's,
// keeps every byte. A sticky folder that is another user's is refused; where the folder takes
// no new file, a plain file under the name is emptied in place.
TEST(ReplaceWithNewFile, ALinkUnderTheNameIsReplacedItsTargetUntouched) {
  qxtest::TempDir dir;
  const std::string victim = dir / "victim";
  PutFile(victim, Bytes("someone else's"));
  fs::create_directories(dir / "open");
  fs::permissions(dir / "open", fs::perms::all);  // 0777, not sticky
  const std::string name = dir / "open/t.log";
  fs::create_symlink(victim, name);
  plat::TOpened o = plat::ReplaceWithNewFile(name);
  ASSERT_NE(o.file, nullptr) << o.reason;
  Write(o.file, "a trace line\n");
  EXPECT_EQ(GetFile(victim), Bytes("someone else's"));
  EXPECT_FALSE(fs::is_symlink(name));
  EXPECT_EQ(GetFile(name), Bytes("a trace line\n"));
  struct stat st {};
  ASSERT_EQ(::stat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Only the trace is left in the folder: the name it was made under went with the rename.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "open"), fs::directory_iterator()), 1);

  // A pipe under the name is refused and stays.
  ASSERT_EQ(::mkfifo((dir / "open/fifo").c_str(), 0600), 0);
  o = plat::ReplaceWithNewFile(dir / "open/fifo");
  EXPECT_EQ(o.file, nullptr);
  EXPECT_TRUE(fs::is_fifo(dir / "open/fifo"));
}

TEST(ReplaceWithNewFile, AStickyFolderOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "a folder of another user's is made as root";
  qxtest::TempDir dir;
  const std::string shared = dir / "shared";
  fs::create_directories(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(::chown(shared.c_str(), kOtherUser, kOtherUser), 0);
  const plat::TOpened o = plat::ReplaceWithNewFile(shared + "/t.log");
  EXPECT_EQ(o.file, nullptr);
  EXPECT_NE(o.reason.find("sticky"), std::string::npos) << o.reason;
  EXPECT_TRUE(fs::is_empty(shared));
  // The user's own sticky folder is the user's.
  ASSERT_EQ(::chown(shared.c_str(), 0, 0), 0);
  const plat::TOpened own = plat::ReplaceWithNewFile(shared + "/t.log");
  ASSERT_NE(own.file, nullptr) << own.reason;
  std::fclose(own.file);
}

// The record follows the user's own links only, and appends only to a regular file.
TEST(Journal, FollowsOnlyTheUsersOwnLinksToARegularFile) {
  qxtest::TempDir dir;
  const std::string record = dir / "record.jsonl";
  PutFile(record, Bytes("line 1\n"));
  fs::create_symlink(record, dir / "mine");
  std::string reason;
  {
    auto j = plat::TJournal::Open(dir / "mine", reason);
    ASSERT_TRUE(j) << reason;
    EXPECT_TRUE(j->Append("line 2", reason)) << reason;
  }
  EXPECT_EQ(GetFile(record), Bytes("line 1\nline 2\n"));
  EXPECT_TRUE(fs::is_symlink(dir / "mine"));

  fs::create_symlink("/dev/null", dir / "null");
  EXPECT_FALSE(plat::TJournal::Open(dir / "null", reason));

  if (::geteuid() != 0) GTEST_SKIP() << "a link of another user's is made as root";
  const std::string theirs = dir / "theirs.jsonl";
  PutFile(theirs, Bytes("their line\n"));
  ASSERT_EQ(::chown(theirs.c_str(), kOtherUser, kOtherUser), 0);
  fs::create_symlink(theirs, dir / "planted");
  ASSERT_EQ(::lchown((dir / "planted").c_str(), kOtherUser, kOtherUser), 0);
  fs::create_symlink(dir / "planted", dir / "mine-to-planted");
  for (const char* n : {"planted", "mine-to-planted"}) {
    reason.clear();
    EXPECT_FALSE(plat::TJournal::Open(dir / n, reason)) << n;
    EXPECT_NE(reason.find("belongs to another user"), std::string::npos) << reason;
  }
  EXPECT_EQ(GetFile(theirs), Bytes("their line\n"));
}
