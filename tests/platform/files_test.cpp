#include "files/Files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <sstream>

#include "TestSupport.h"
#include "files/Journal.h"
#include "files/JournalLook.h"

namespace fs = std::filesystem;
using plat::TOpenMode;

namespace {
// A broken open blocks on a FIFO until a peer comes: well before the hang limit of the suite,
// the test plays the peer itself to get its thread back and fails.
constexpr auto kOpenLimit = std::chrono::seconds(10);

enum class TKind { Regular, Missing, Folder, Fifo, DevNull, NoFolder };

// Puts an object of the kind under a name in dir and returns the path to open. The name must still
// be free, since mkfifo fails on a taken one. DevNull and NoFolder create nothing: their paths
// lead to the system's device and into a folder that does not exist.
std::string Make(const qxtest::TempDir& dir, TKind kind) {
  const std::string p = dir / "name";
  switch (kind) {
    case TKind::Regular:
      qxtest::PutFile(p, {'k', 'e', 'p', 't'});
      break;
    case TKind::Missing:
      break;
    case TKind::Folder:
      fs::create_directory(p);
      break;
    case TKind::Fifo:
      EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
      break;
    case TKind::DevNull:
      return "/dev/null";
    case TKind::NoFolder:
      return dir / "no-such-folder/name";
  }
  return p;
}

// What is under the name afterwards: the file's text, or what else it is.
std::string Under(const std::string& p) {
  // lstat does not follow a link, so the answer is about the name itself. Any failure counts as
  // missing, including a parent folder that is not there.
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return "<missing>";
  if (S_ISDIR(st.st_mode)) return "<folder>";
  // Pipes and devices are told apart by type before Slurp, because a blocking open of a FIFO for
  // reading would wait for a writer.
  if (S_ISFIFO(st.st_mode)) return "<fifo>";
  if (S_ISCHR(st.st_mode)) return "<device>";
  return qxtest::Slurp(p);
}

// Runs the open on its own thread so that a blocked one becomes a test failure and not a stuck
// suite. The caller owns the stream in the result and must close it.
plat::TOpened OpenWithoutHanging(const std::string& path, TOpenMode mode) {
  auto opened = std::async(std::launch::async, [=] { return plat::OpenFile(path, mode); });
  if (opened.wait_for(kOpenLimit) != std::future_status::ready) {
    ADD_FAILURE() << "the open of " << path << " blocked";
    // O_RDWR makes this descriptor both reader and writer, so it releases an open waiting for
    // either side. O_NONBLOCK keeps the rescue itself from waiting.
    const int peer = ::open(path.c_str(), O_RDWR | O_NONBLOCK);
    // Collect the result before closing the peer: the peer has to be there until the blocked open
    // has returned.
    plat::TOpened r = opened.get();
    if (peer >= 0) ::close(peer);
    return r;
  }
  return opened.get();
}

struct TCase {
  const char* what;
  TKind kind;
  TOpenMode mode;
  bool opens;
  const char* after;   // Under() of the name afterwards
  const char* reason;  // part of the refusal's sentence
};

// The state afterwards is what separates the modes: on a file holding "kept", Replace leaves ""
// while a refused CreateNew leaves "kept". CreateNew gives "already exists" whatever kind of
// object is there.
const TCase kCases[] = {
    {"reads a regular file", TKind::Regular, TOpenMode::Read, true, "kept", ""},
    {"empties a regular file", TKind::Regular, TOpenMode::Replace, true, "", ""},
    {"never takes an existing file as new", TKind::Regular, TOpenMode::CreateNew, false, "kept",
     "already exists"},
    {"reads no missing file", TKind::Missing, TOpenMode::Read, false, "<missing>",
     "does not exist"},
    {"creates a missing file to replace", TKind::Missing, TOpenMode::Replace, true, "", ""},
    {"creates a new file", TKind::Missing, TOpenMode::CreateNew, true, "", ""},
    {"reads no folder", TKind::Folder, TOpenMode::Read, false, "<folder>", "is a folder"},
    {"replaces no folder", TKind::Folder, TOpenMode::Replace, false, "<folder>", "is a folder"},
    {"takes no folder as new", TKind::Folder, TOpenMode::CreateNew, false, "<folder>",
     "already exists"},
    {"reads no FIFO, at once", TKind::Fifo, TOpenMode::Read, false, "<fifo>", "is a pipe"},
    {"replaces no FIFO, at once", TKind::Fifo, TOpenMode::Replace, false, "<fifo>", "is a pipe"},
    {"takes no FIFO as new", TKind::Fifo, TOpenMode::CreateNew, false, "<fifo>", "already exists"},
    {"reads no device", TKind::DevNull, TOpenMode::Read, false, "<device>", "is a device"},
    {"replaces no device", TKind::DevNull, TOpenMode::Replace, false, "<device>", "is a device"},
    {"creates nothing in a missing folder", TKind::NoFolder, TOpenMode::Replace, false, "<missing>",
     "check that its folder exists"},
};
}  // namespace

TEST(OpenFile, OpensOnlyRegularFilesAndChangesNothingItRefuses) {
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.what);
    // A fresh folder for each row, so that "name" is free when Make runs.
    qxtest::TempDir dir;
    const std::string path = Make(dir, c.kind);
    std::string looked;
    // A name in a missing folder is absent too, so RegularOrAbsent accepts it even though the open
    // then fails.
    const bool plain =
        c.kind == TKind::Regular || c.kind == TKind::Missing || c.kind == TKind::NoFolder;
    EXPECT_EQ(plat::RegularOrAbsent(path, looked), plain) << looked;
    plat::TOpened r = OpenWithoutHanging(path, c.mode);
    EXPECT_EQ(r.file != nullptr, c.opens) << r.reason;
    if (r.file) {
      EXPECT_TRUE(r.reason.empty());
      std::fclose(r.file);
    } else {
      EXPECT_NE(r.reason.find(path), std::string::npos) << r.reason;
      EXPECT_NE(r.reason.find(c.reason), std::string::npos) << r.reason;
      EXPECT_NE(r.reason.find(": "), std::string::npos) << "says what to do: " << r.reason;
      // For a folder, pipe or device, the look beforehand and the open must give the same
      // sentence. CreateNew is left out because it objects to the name being taken, not to the
      // kind of object.
      if (!plain && c.mode != TOpenMode::CreateNew) {
        EXPECT_EQ(looked, r.reason);
      }
    }
    EXPECT_EQ(Under(path), c.after);
  }
}

TEST(OpenFile, TheSystemsErrorComesWithAFailedOpen) {
  qxtest::TempDir dir;
  plat::TOpened r = plat::OpenFile(dir / "missing", TOpenMode::Read);
  EXPECT_EQ(r.osError, ENOENT);
  // An osError of 0 tells a refusal by kind from a failed system call, which carries its errno as
  // above.
  EXPECT_EQ(plat::OpenFile("/dev/null", TOpenMode::Read).osError, 0);  // our refusal
  EXPECT_EQ(plat::FileErrorText(ENOENT), std::strerror(ENOENT));
}

TEST(OpenFile, TheStreamReadsAndWritesBlocking) {
  qxtest::TempDir dir;
  const std::string path = dir / "f.bin";
  plat::TOpened w = plat::OpenFile(path, TOpenMode::Replace);
  ASSERT_NE(w.file, nullptr) << w.reason;
  EXPECT_EQ(::fcntl(::fileno(w.file), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(::fileno(w.file), F_GETFD) & FD_CLOEXEC, 0);
  std::fputs("abc", w.file);
  // A stream open for update needs a reposition or flush between writing and reading. Rewind does
  // that and goes back to the first byte.
  std::rewind(w.file);
  char back[4] = {};
  EXPECT_EQ(std::fread(back, 1, 3, w.file), 3u);
  EXPECT_STREQ(back, "abc");
  std::fclose(w.file);

  plat::TOpened rd = plat::OpenFile(path, TOpenMode::Read);
  ASSERT_NE(rd.file, nullptr) << rd.reason;
  EXPECT_EQ(std::fread(back, 1, 3, rd.file), 3u);
  EXPECT_EQ(std::fputc('x', rd.file), EOF);  // for reading only
  std::fclose(rd.file);
}

TEST(OpenFile, ALinkToARegularFileIsThatFile) {
  qxtest::TempDir dir;
  qxtest::PutFile(dir / "real", {'k', 'e', 'p', 't'});
  fs::create_symlink(dir / "real", dir / "link");
  plat::TOpened r = plat::OpenFile(dir / "link", TOpenMode::Replace);
  ASSERT_NE(r.file, nullptr) << r.reason;
  std::fclose(r.file);
  EXPECT_EQ(qxtest::Slurp(dir / "real"), "");

  ::mkfifo((dir / "fifo").c_str(), 0600);
  fs::create_symlink(dir / "fifo", dir / "to-fifo");
  EXPECT_EQ(OpenWithoutHanging(dir / "to-fifo", TOpenMode::Replace).file, nullptr);
}

// The missing name paired with itself is not the same file: equal text is not enough without a
// file to compare. The copy has equal bytes but its own inode, and "sub" exists only so that
// "sub/../a" resolves.
TEST(SameFile, ByDeviceAndInodeWhateverTheNames) {
  qxtest::TempDir dir;
  qxtest::PutFile(dir / "a", {'x'});
  qxtest::PutFile(dir / "copy", {'x'});
  fs::create_hard_link(dir / "a", dir / "hard");
  fs::create_symlink(dir / "a", dir / "soft");
  fs::create_directory(dir / "sub");
  const struct {
    std::string a, b;
    bool same;
  } cases[] = {
      {dir / "a", dir / "a", true},
      {dir / "a", dir / "hard", true},
      {dir / "soft", dir / "a", true},
      {dir / "a", dir / "sub/../a", true},
      {dir / "a", dir / "copy", false},
      {dir / "a", dir / "missing", false},
      {dir / "missing", dir / "missing", false},
  };
  for (const auto& c : cases) EXPECT_EQ(plat::SameFile(c.a, c.b), c.same) << c.a << " and " << c.b;
}

// Which files a journal of a kind takes, from its first and last bytes: lines of another kind
// anywhere it looks refuse it, and only a cut last line that begins as its lines do is cut.
TEST(JournalLook, TakesItsOwnLinesOnlyAndCutsOnlyItsOwnCutLine) {
  // A whole line needs the five opening characters and at least one more. A cut line may be
  // shorter than that: "{"t" fails the lambda but still begins as the kind's lines do.
  const plat::TJournalKind kind{
      "a test journal", "a test line", "give another name",
      [](std::string_view l) { return l.size() > 5 && l.substr(0, 5) == R"({"t":)"; }, R"({"t":)"};
  const struct {
    std::string text;
    bool ours;
    // Bytes up to the end of the last whole line. Each line here takes 8 bytes with its line end,
    // so two whole lines keep 16, a cut second line keeps 8 and a cut first line keeps 0.
    uint64_t keep;
    const char* why;
  } cases[] = {
      {"", true, 0, ""},
      {"{\"t\":1}\n{\"t\":2}\n", true, 16, ""},
      {"{\"t\":1}\n{\"t\":2", true, 8, ""},  // cut inside its value
      {"{\"t\":1}\n{", true, 8, ""},         // cut inside its first key
      {"{\"t", true, 0, ""},                 // the very first line cut
      {"a,b\n{\"t\":1}\n", false, 0, "its line 1 is not a test line"},
      {"{\"t\":1}\na,b\n", false, 0, "its line 2 is not a test line"},
      {"{\"t\":1}\na,b", false, 0, "its last line has no line end and is not a test line"},
      {std::string("\x7f"
                   "ELF\x02\x01",
                   6),
       false, 0, "does not begin as a test line does"},
  };
  for (const auto& c : cases) {
    // The whole text is passed as the last part, starting at offset 0, with an empty first line.
    const plat::TJournalLook look = plat::LookAtJournal(&kind, c.text.size(), {}, 0, c.text);
    EXPECT_EQ(look.ours, c.ours) << c.text;
    if (c.ours) {
      EXPECT_EQ(look.keep, c.keep) << c.text;
    }
    EXPECT_NE(look.why.find(c.why), std::string::npos) << c.text << ": " << look.why;
  }
  // A file larger than the look: its first line and the lines of its last part.
  const std::string line = "{\"t\":1}\n";
  // The last part starts in the middle of a line, so "xx" is the rest of a line whose start was
  // not read and must not count as foreign.
  std::string tail = "xx\n" + line + "{\"t\":2";
  const uint64_t size = (3 << 20) + tail.size();
  const uint64_t from = size - tail.size();
  const plat::TJournalLook cut = plat::LookAtJournal(&kind, size, line, from, tail);
  EXPECT_TRUE(cut.ours) << cut.why;
  // The tail is 3 + 8 + 6 = 17 bytes and starts at 3145728. The 3 bytes of the partial line and
  // the whole 8-byte line stay, giving 3145739, and the 6 cut bytes go.
  EXPECT_EQ(cut.keep, from + 3 + line.size());
  EXPECT_FALSE(plat::LookAtJournal(&kind, size, "a,b\n", from, tail).ours);
  EXPECT_NE(
      plat::LookAtJournal(&kind, size, line, from, "no line end").why.find("hold no line end"),
      std::string::npos);
}

namespace {
const plat::TJournalKind kTestKind{"a test journal", "a test line", "give another name",
                                   [](std::string_view l) {
                                     return l.size() > 6 && l.substr(0, 5) == R"({"t":)" &&
                                            l.back() == '}';
                                   },
                                   R"({"t":)"};

// Children that each run body and leave with its status; their statuses, in order.
std::vector<int> InChildren(int n, const std::function<int(int)>& body) {
  std::vector<pid_t> pids;
  for (int i = 0; i < n; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body(i));
    pids.push_back(pid);
  }
  std::vector<int> statuses;
  for (pid_t pid : pids) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    statuses.push_back(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
  }
  return statuses;
}
}  // namespace

// Four writers, each opening the journal afresh for every line as a run does: a line another is
// writing is never taken for a crash's remains and cut, so every line is there, and whole.
TEST(Journal, ConcurrentWritersLoseNoLine) {
  qxtest::TempDir dir;
  const std::string path = dir / "record.jsonl";
  constexpr int kWriters = 4, kRuns = 600;
  const std::vector<int> statuses = InChildren(kWriters, [&](int writer) {
    for (int run = 0; run < kRuns; ++run) {
      std::string reason;
      std::unique_ptr<plat::TJournal> j = plat::TJournal::Open(path, reason, &kTestKind);
      // A record line's size: longer than a page now and then, so a write may show half.
      const std::string line = R"({"t":)" + std::to_string(writer * kRuns + run) + ",\"pad\":\"" +
                               std::string(900 + (run % 7) * 500, 'x') + "\"}";
      if (!j || !j->Append(line, reason)) {
        std::fprintf(stderr, "writer %d run %d: %s\n", writer, run, reason.c_str());
        return 1;
      }
    }
    return 0;
  });
  for (int st : statuses) EXPECT_EQ(st, 0);
  std::vector<bool> seen(kWriters * kRuns);
  std::istringstream in(qxtest::Slurp(path));
  for (std::string l; std::getline(in, l);) {
    ASSERT_TRUE(kTestKind.isLine(l)) << l.substr(0, 80);
    seen.at(std::stoul(l.substr(5))) = true;
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), kWriters * kRuns);
}

// A journal whose last line was cut by a crash, opened by two writers at once, over and over:
// one cuts, the other finds it cut; neither fails, and only the whole lines are left.
TEST(Journal, TwoOpensOfACutJournalBothTakeIt) {
  qxtest::TempDir dir;
  const std::string path = dir / "record.jsonl";
  const std::string whole = std::string(R"({"t":1,"pad":")") + std::string(3000, 'y') + "\"}\n";
  for (int round = 0; round < 100; ++round) {
    std::string cut = whole + whole + R"({"t":2,"pad":")" + std::string(2000, 'z');
    qxtest::PutFile(path, std::vector<uint8_t>(cut.begin(), cut.end()));
    const std::vector<int> statuses = InChildren(2, [&](int) {
      std::string reason;
      if (plat::TJournal::Open(path, reason, &kTestKind)) return 0;
      std::fprintf(stderr, "%s\n", reason.c_str());
      return 1;
    });
    ASSERT_EQ(statuses, (std::vector<int>{0, 0})) << "round " << round;
    ASSERT_EQ(qxtest::Slurp(path), whole + whole) << "round " << round;
  }
}
