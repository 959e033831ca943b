// What the station and the record use on Windows, under Wine: BCrypt's SHA-256, port names
// matched as Windows compares them, and the record file's appends.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "files/Journal.h"
#include "ports/PortWatch.h"
#include "system/Sha256.h"

TEST(WatchWine, Sha256FromBCrypt) {
  struct TCase {
    std::string bytes;
    const char* sha;
  };
  const TCase cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
  };
  for (const TCase& c : cases) {
    plat::TSha256 d{};
    ASSERT_TRUE(plat::Sha256(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), d));
    EXPECT_EQ(plat::HexDigits(d), c.sha) << c.bytes.size();
  }
}

// Wine keeps the ports it maps out of QueryDosDevice (a link in the prefix's dosdevices folder
// is found only by an open), so which ports are present shows on Windows only; the names match
// whatever their case, as Windows' own do.
TEST(WatchWine, NamesMatchWhateverTheCase) {
  struct TCase {
    const char* pattern;
    const char* name;
    bool matches;
  };
  const TCase cases[] = {{"com1?", "COM12", true},
                         {"COM*", "com3", true},
                         {"COM1?", "COM1", false},
                         {"COM?", "COM12", false}};
  for (const TCase& c : cases) EXPECT_EQ(NameMatches(c.pattern, c.name), c.matches) << c.pattern;
  EXPECT_FALSE(UsbIdentityOf("COM12", "").Known());
}

TEST(WatchWine, RecordLinesAreAppendedAndACutLineIsCutBack) {
  char folder[MAX_PATH] = {};
  ASSERT_GT(::GetTempPathA(MAX_PATH, folder), 0u);
  const std::string path =
      std::string(folder) + "qx-watch-record-" + std::to_string(::GetCurrentProcessId()) + ".jsonl";
  { std::ofstream(path, std::ios::binary) << "{\"a\":1}\n{\"cut"; }
  std::string reason;
  {
    auto j = plat::TJournal::Open(path, reason);
    ASSERT_TRUE(j) << reason;
    ASSERT_TRUE(j->Append("{\"b\":2}", reason)) << reason;
  }
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  in.close();
  std::remove(path.c_str());
  EXPECT_EQ(text, "{\"a\":1}\n{\"b\":2}\n");
}
