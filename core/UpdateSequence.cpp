/*
 * Turns the worker's addresses into a percentage, judges the protection word, builds the read-back
 * file's name and compares a read-back with the firmware. The name is made from the firmware's own
 * folder, or from one the caller gives, plus the local time. The comparison takes the firmware
 * either from its file or from bytes in memory. Both ways rewind the read-back first and leave it
 * open for the caller to close.
 */
#include "UpdateSequence.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <ctime>

#include "arm_usb.h"
#include "files/Files.h"
#include "system/Clock.h"
#include "system/Sha256.h"

namespace {
bool IsDelimiter(char c) {
#ifdef _WIN32
  return c == '\\' || c == '/' || c == ':';
#else
  return c == '/';
#endif
}
}  // namespace

// Bytes done over bytes in all, cut to a whole number: start 0x1000, cur 0x1300, end 0x1400 gives
// 768 of 1024, so 75. A cur beyond end gives more than 100.
int JobPercent(uint32_t start, uint32_t cur, uint32_t end) {
  uint32_t done = cur - start;
  uint32_t span = end - start;
  if (done == 0 || span == 0) return 0;
  double percent = static_cast<double>(done) / static_cast<double>(span) * 100.0;
  // Converting a double too large for int is undefined, and a span of 1 with a large done gets
  // there, so the value is capped first.
  return percent >= static_cast<double>(INT32_MAX) ? INT32_MAX : static_cast<int>(percent);
}

int JobPercent(const Tarm_SER& worker) {
  return JobPercent(worker.StartAddr(), worker.CurAddr(), worker.EndAddr());
}

bool ProtectionAcceptable(int32_t word) {
  return word == 0 || static_cast<uint32_t>(word) == ProtectMarker;
}

LocalTime NowLocal() {
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  int ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  const std::tm tm = plat::LocalTime(secs);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms};
}

// The delimiter stays on the folder, because ReadBackFileIn appends the name directly. A bare file
// name gives an empty folder.
std::string ImageFolder(const std::string& firmware) {
  size_t cut = firmware.size();
  while (cut > 0 && !IsDelimiter(firmware[cut - 1])) --cut;
  return firmware.substr(0, cut);
}

std::string ReadBackFileName(const std::string& firmware, const LocalTime& t) {
  return ReadBackFileIn(ImageFolder(firmware), t);
}

std::string ReadBackFileIn(const std::string& folder, const LocalTime& t) {
  std::string name = folder + "USB";
  // Numbers go in unpadded: 2031, 3, 7, 9, 5, 2, 41 gives USB20313795241.b79.
  for (int v : {t.year, t.month, t.day, t.hour, t.minute, t.second, t.millisecond})
    name += std::to_string(v);
  return name + ".b79";
}

TCompare CompareFiles(const std::string& firmware, std::FILE* rb) {
  TCompare c;
  // A name that has turned into a pipe or a device since it was checked is no match, at once.
  std::FILE* fw = plat::OpenFile(firmware, plat::TOpenMode::Read).file;
  if (fw && rb) {
    c.equal = true;
    std::fseek(fw, 0, SEEK_END);
    long remaining = std::ftell(fw);
    std::fseek(fw, 0, SEEK_SET);
    if (std::fseek(rb, 0, SEEK_SET) != 0) {
      c.equal = false;
      remaining = 0;
    }
    unsigned char a[kCompareChunkBytes], b[kCompareChunkBytes];
    int64_t at = 0;
    while (c.equal && remaining > 0) {
      size_t k = std::fread(a, 1, sizeof a, fw);
      size_t got = std::fread(b, 1, sizeof b, rb);
      for (size_t i = 0; c.equal && i < k; ++i) {
        // A read-back that ends early differs at its first missing byte; bytes beyond the
        // firmware's length are not looked at.
        if (i >= got || a[i] != b[i]) {
          c.equal = false;
          c.offset = at + static_cast<int64_t>(i);
        }
      }
      // A firmware file that stops delivering before its length is no match either.
      if (c.equal && k == 0) {
        c.equal = false;
        c.offset = at;
      }
      at += static_cast<int64_t>(k);
      remaining -= kCompareChunkBytes;
    }
  }
  if (fw) std::fclose(fw);
  return c;
}

TCompare CompareWithImage(const std::vector<uint8_t>& image, std::FILE* rb) {
  TCompare c;
  if (rb && std::fseek(rb, 0, SEEK_SET) == 0) {
    // Read whole over the image's length (at most region 0): its hash is of every compared byte.
    std::vector<uint8_t> back(image.size());
    size_t got = 0;
    while (got < back.size()) {
      const size_t k =
          std::fread(back.data() + got, 1,
                     std::min(static_cast<size_t>(kCompareChunkBytes), back.size() - got), rb);
      if (k == 0) break;
      got += k;
    }
    // Cut to what was read, so that neither the comparison nor the hash takes in the zero filling.
    // With 60 matching bytes of a 100-byte image, the offset becomes 60.
    back.resize(got);
    const auto differs = std::mismatch(back.begin(), back.end(), image.begin());
    c.equal = got == image.size() && differs.first == back.end();
    if (!c.equal) c.offset = differs.first - back.begin();  // or where the read-back ended
    plat::TSha256 digest{};
    if (plat::Sha256(back.data(), back.size(), digest)) c.sha256 = plat::HexDigits(digest);
  }
  return c;
}

bool FilesEqual(const std::string& firmware, std::FILE* readBack) {
  return CompareFiles(firmware, readBack).equal;
}
