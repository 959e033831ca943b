#include "Trace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "TestSupport.h"

// The trace replaces a plain file only: a FIFO, a device or a folder under its name is refused
// without waiting for a peer and is left as it was.
TEST(Trace, ReplacesAPlainFileAndRefusesAnythingElseAtOnce) {
  qxtest::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "folder");
  const struct {
    std::string path;
    const char* reason;
  } refused[] = {
      {dir / "fifo", "is a pipe"},
      {"/dev/null", "is a device"},
      {dir / "folder", "is a folder"},
  };
  for (const auto& c : refused) {
    std::string error;
    EXPECT_EQ(TTrace::Create(c.path, error), nullptr) << c.path;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_NE(error.find(c.path), std::string::npos) << error;
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir / "fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  qxtest::PutFile(dir / "old.log", {'o', 'l', 'd'});
  std::string error;
  auto trace = TTrace::Create(dir / "old.log", error);
  ASSERT_NE(trace, nullptr) << error;
  trace->Bytes(TTrace::TDir::Sent, br115200, "AB\r", 3);
  trace.reset();
  const std::string text = qxtest::Slurp(dir / "old.log");
  EXPECT_EQ(text.find("old"), std::string::npos) << text;
  EXPECT_NE(text.find(" sent 115200 3 AB\\r\n"), std::string::npos) << text;
}
