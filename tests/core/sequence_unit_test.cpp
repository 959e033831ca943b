// Pieces of the update that need no device: reply lines, protection verdict, read-back name,
// comparison.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "Handshake.h"
#include "TestSupport.h"
#include "UpdateSequence.h"

namespace fs = std::filesystem;

TEST(ReplyLine, PrefixRules) {
  struct Case {
    std::string reply;
    std::string prefix;
    bool match;
  };
  const std::string longTail(300, 'x');
  const Case cases[] = {
      {"CAN-ANALYZER VER 2.10\r\n", "CAN-ANALYZER VER", true},
      {"CAN-ANALYZER VER", "CAN-ANALYZER VER", true},          // no CR or LF: the whole reply
      {"CAN-ANALYZER VE", "CAN-ANALYZER VER", false},          // shorter than the prefix
      {"\rCAN-ANALYZER VER 2.10", "CAN-ANALYZER VER", false},  // CR first: empty line
      {"\nBOOT VER 1.0", "BOOT VER", false},
      {" BOOT VER 1.0\r", "BOOT VER", false},  // a byte before the prefix
      {"boot ver 1.0\r", "BOOT VER", false},   // case matters
      {"BOOT\rVER", "BOOT VER", false},        // the line ends at CR
      {"", "BOOT VER", false},
      {"BOOT VER" + longTail, "BOOT VER", true},
      {std::string(200, 'x') + "BOOT VER", "BOOT VER", false},  // beyond 200 bytes
  };
  for (const Case& c : cases)
    EXPECT_EQ(ReplyMatches(reinterpret_cast<const uint8_t*>(c.reply.data()),
                           static_cast<int>(c.reply.size()), c.prefix),
              c.match)
        << "reply: " << c.reply.substr(0, 40);
}

TEST(Protection, ZeroAndTheMarkerPassEverythingElseFails) {
  EXPECT_TRUE(ProtectionAcceptable(0));
  EXPECT_TRUE(ProtectionAcceptable(static_cast<int32_t>(ProtectMarker)));
  EXPECT_FALSE(ProtectionAcceptable(-1));  // a read still under way
  EXPECT_FALSE(ProtectionAcceptable(258));
  EXPECT_FALSE(ProtectionAcceptable(static_cast<int32_t>(ProtectMarker ^ 1)));
}

TEST(ReadBackFileName, FolderOfTheImageThenClockWithoutLeadingZeros) {
  LocalTime t{2024, 3, 7, 9, 5, 2, 47};
  EXPECT_EQ(ReadBackFileName("/fw/board.sim", t), "/fw/USB20243795247.b79");
  EXPECT_EQ(ReadBackFileName("board.sim", t), "USB20243795247.b79");
  LocalTime late{2025, 12, 31, 23, 59, 59, 999};
  EXPECT_EQ(ReadBackFileName("/a/b/c.sim", late), "/a/b/USB20251231235959999.b79");
}

namespace {
struct CompareFiles : ::testing::Test {
  qxtest::TempDir tmp;
  fs::path dir = tmp.path();
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir, fs::perms::owner_all, ec);  // so that the folder can go
  }
  std::string Make(const std::string& name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return (dir / name).string();
  }
  // The read-back as the comparison gets it: a stream on the file, not its name.
  std::FILE* Stream(const std::string& bytes) {
    std::FILE* f = std::tmpfile();
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    return f;  // left at its end: the comparison reads from the start all the same
  }
};
}  // namespace

TEST_F(CompareFiles, ResultsOverTheImagesLength) {
  std::string image(1000, '\0');
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7);
  const std::vector<uint8_t> held(image.begin(), image.end());
  std::string padded = image + std::string(24, '\0');  // whole 128-byte blocks
  std::string differsLast = image;
  differsLast.back() ^= 1;
  std::string differsAt450 = image;
  differsAt450[450] ^= 0x80;
  struct Case {
    const char* what;
    std::string readBack;
    bool equal;
    int64_t offset;  // the first byte of the image that differs or is missing
  } cases[] = {
      {"same bytes", image, true, -1},
      {"rounded up to whole blocks", padded, true, -1},
      {"short read-back", image.substr(0, 999), false, 999},
      {"last byte differs", differsLast, false, 999},
      {"a byte in the third chunk differs", differsAt450, false, 450},
      {"empty read-back", "", false, 0},
  };
  std::string fw = Make("image.sim", image);
  for (const Case& c : cases) {
    std::FILE* rb = Stream(c.readBack);
    EXPECT_EQ(FilesEqual(fw, rb), c.equal) << c.what;
    const TCompare same = ::CompareFiles(fw, rb);
    EXPECT_EQ(same.equal, c.equal) << c.what;
    EXPECT_EQ(same.offset, c.offset) << c.what;
    const TCompare inMemory = CompareWithImage(held, rb);
    EXPECT_EQ(inMemory.equal, c.equal) << c.what;
    EXPECT_EQ(inMemory.offset, c.equal ? -1 : c.offset) << c.what;
    std::fclose(rb);
  }
}

TEST_F(CompareFiles, AnUnreadableSideComparesUnequal) {
  std::string fw = Make("image.sim", "abc");
  EXPECT_FALSE(FilesEqual(fw, nullptr));
  EXPECT_FALSE(CompareWithImage({'a', 'b', 'c'}, nullptr).equal);
  std::FILE* rb = Stream("abc");
  EXPECT_FALSE(FilesEqual((dir / "gone.sim").string(), rb));
  std::fclose(rb);
}

TEST_F(CompareFiles, EmptyImageEqualsAnyReadableReadBack) {
  std::string fw = Make("empty.sim", "");
  std::FILE* rb = Stream("whatever");
  EXPECT_TRUE(FilesEqual(fw, rb));
  std::fclose(rb);
}

TEST(JobPercent, Table) {
  struct Case {
    uint32_t start, cur, end;
    int percent;
  } cases[] = {
      {0x8000, 0x8000, 0x23FFF, 0},  // nothing done yet
      {0x8000, 0x8080, 0x8000, 0},   // span 0
      {0x8000, 0x8000 + 64, 0x8000 + 127, 50},
      {0x8000, 0x8000 + 1, 0x8000 + 300, 0},     // truncated toward zero
      {0x8000, 0x8400, 0x8000 + 999, 102},       // past the end after the last block
      {0xFFFFFF00, 0x00000010, 0x00000100, 53},  // unsigned wrap of both differences
  };
  for (const Case& c : cases) EXPECT_EQ(JobPercent(c.start, c.cur, c.end), c.percent);
}
