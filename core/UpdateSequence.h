// The pieces of the automatic update that the session puts together: the protection verdict,
// the job percentage, the read-back file's name and the comparison.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class Tarm_SER;

// The product's protection marker: besides 0 the one protection word that lets an update go on.
constexpr uint32_t ProtectMarker = 0xC3A5A53C;

constexpr int kProtectJudgeMs = 150;     // the word is judged this long after its read started
constexpr int kAfterWriteMs = 500;       // between the end of the write and the read-back
constexpr int kRunBeforeCloseMs = 1200;  // lets the worker send the run request before closing
constexpr int kCompareChunkBytes = 200;

// Percentage of a job: done / span * 100 truncated, both unsigned 32-bit differences; 0 when
// either is 0. Above 100 once the last block has run past the end (a bar shows it full).
int JobPercent(uint32_t start, uint32_t cur, uint32_t end);
int JobPercent(const Tarm_SER& worker);

bool ProtectionAcceptable(int32_t word);

struct LocalTime {
  int year, month, day, hour, minute, second, millisecond;
};
LocalTime NowLocal();
// Folder of the image (with its delimiter) + "USB" + the clock's fields without leading zeros +
// ".b79".
std::string ReadBackFileName(const std::string& firmware, const LocalTime& t);
// The image's folder as the name above has it: with its delimiter, empty for the current one.
std::string ImageFolder(const std::string& firmware);
// The same name in folder (which ends with its delimiter, or is empty).
std::string ReadBackFileIn(const std::string& folder, const LocalTime& t);

// Compare the image with the read-back over the image's length. The read-back is read through
// the stream given, from its start: the file the read job wrote, whatever its name leads to by
// now (nullptr: it could not be read, no match). The caller closes the stream and removes the
// file.
bool FilesEqual(const std::string& firmware, std::FILE* readBack);
struct TCompare {
  bool equal = false;
  int64_t offset = -1;  // first byte of the image that differs or is missing; -1: not opened
  std::string sha256;   // CompareWithImage: of the read-back's bytes over the image's length
};
TCompare CompareFiles(const std::string& firmware, std::FILE* readBack);
// The same against an image held in memory.
TCompare CompareWithImage(const std::vector<uint8_t>& image, std::FILE* readBack);
