#include "ImageFormat.h"

#include <cstring>
#include <iterator>

namespace {
using TBytes = std::span<const uint8_t>;

bool StartsWith(TBytes b, const char* magic, size_t n, size_t at = 0) {
  return b.size() >= at + n && std::memcmp(b.data() + at, magic, n) == 0;
}

uint32_t Le32(TBytes b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
         static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

bool IsHex(uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}
int HexValue(uint8_t c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// Printable ASCII, tab, line breaks, form feed and well-formed UTF-8, over the whole head. A
// sequence cut by the end of the head counts when the file goes on past it.
bool AllText(TBytes b, bool cut) {
  for (size_t i = 0; i < b.size();) {
    const uint8_t c = b[i];
    if (c >= 0x20 && c < 0x7F) {
      ++i;
      continue;
    }
    if (c == '\t' || c == '\n' || c == '\r' || c == '\f') {
      ++i;
      continue;
    }
    const size_t more = (c & 0xE0) == 0xC0   ? 1
                        : (c & 0xF0) == 0xE0 ? 2
                        : (c & 0xF8) == 0xF0 ? 3
                                             : 0;
    if (more == 0 || c == 0xC0 || c == 0xC1 || c > 0xF4) return false;
    for (size_t k = 1; k <= more; ++k) {
      if (i + k >= b.size()) return cut;
      if ((b[i + k] & 0xC0) != 0x80) return false;
    }
    i += more + 1;
  }
  return true;
}

// The first line, up to CR or LF: the hex digits after a start of `lead` characters, when the
// line holds nothing else. Empty when not.
TBytes FirstLineDigits(TBytes b, size_t lead) {
  size_t end = 0;
  while (end < b.size() && b[end] != '\r' && b[end] != '\n') ++end;
  if (end <= lead) return {};
  const TBytes digits = b.subspan(lead, end - lead);
  for (uint8_t c : digits)
    if (!IsHex(c)) return {};
  return digits;
}
int ByteAt(TBytes digits, size_t i) {
  return HexValue(digits[2 * i]) * 16 + HexValue(digits[2 * i + 1]);
}

// ":LLAAAATT...CC": the count LL says how long the line is.
bool IntelHexLine(TBytes b) {
  if (b.empty() || b[0] != ':') return false;
  const TBytes d = FirstLineDigits(b, 1);
  return d.size() >= 10 && d.size() == 10 + 2 * static_cast<size_t>(ByteAt(d, 0));
}

// "SnCC...": the count CC covers address, data and checksum.
bool SRecordLine(TBytes b) {
  if (b.size() < 2 || b[0] != 'S' || b[1] < '0' || b[1] > '9') return false;
  const TBytes d = FirstLineDigits(b, 2);
  return d.size() >= 8 && d.size() == 2 + 2 * static_cast<size_t>(ByteAt(d, 0));
}

bool Bitmap(TBytes b, uint64_t size) {
  if (!StartsWith(b, "BM", 2) || b.size() < 18) return false;
  if (Le32(b, 2) != size || Le32(b, 6) != 0) return false;
  const uint32_t header = Le32(b, 14);
  for (uint32_t known : {12u, 40u, 52u, 56u, 64u, 108u, 124u})
    if (header == known) return true;
  return false;
}

struct TFormatRow {
  TImageFormat format;
  const char* noun;
  const char* how;
};

constexpr const char* kUnpack = "unpack it and give the raw image (*.sim) inside";
constexpr const char* kChooseImage = "give the raw image the build made (its .bin or .sim) instead";

const TFormatRow kFormats[] = {
    {TImageFormat::Raw, "a raw image", ""},
    {TImageFormat::Elf, "an ELF file",
     "make the raw image with objcopy -O binary app.elf app.sim and give that"},
    {TImageFormat::IntelHex, "an Intel HEX file",
     "make the raw image with objcopy -I ihex -O binary app.hex app.sim and give that"},
    {TImageFormat::SRecord, "a Motorola S-record file",
     "make the raw image with objcopy -I srec -O binary app.srec app.sim and give that"},
    {TImageFormat::Uf2, "a UF2 file",
     "give the raw image the UF2 file was made from (the build's .bin or .sim)"},
    {TImageFormat::Zip, "a zip archive", kUnpack},
    {TImageFormat::Gzip, "a gzip file", kUnpack},
    {TImageFormat::Xz, "an xz file", kUnpack},
    {TImageFormat::Bzip2, "a bzip2 file", kUnpack},
    {TImageFormat::Zstd, "a zstd file", kUnpack},
    {TImageFormat::SevenZip, "a 7z archive", kUnpack},
    {TImageFormat::Rar, "a RAR archive", kUnpack},
    {TImageFormat::Tar, "a tar archive", kUnpack},
    {TImageFormat::Png, "a PNG picture", kChooseImage},
    {TImageFormat::Jpeg, "a JPEG picture", kChooseImage},
    {TImageFormat::Gif, "a GIF picture", kChooseImage},
    {TImageFormat::Bmp, "a BMP picture", kChooseImage},
    {TImageFormat::Pdf, "a PDF document", kChooseImage},
    {TImageFormat::Text, "a text file", kChooseImage},
};

const TFormatRow& Row(TImageFormat format) {
  for (const TFormatRow& r : kFormats)
    if (r.format == format) return r;
  return kFormats[0];
}
}  // namespace

TImageFormat ImageFormatOf(TBytes head, uint64_t size) {
  const TBytes b = head;
  if (StartsWith(b, "\x7F\x45LF", 4)) return TImageFormat::Elf;
  // Both of the first block's magic numbers.
  if (StartsWith(b, "UF2\n\x57\x51\x5D\x9E", 8)) return TImageFormat::Uf2;
  if (StartsWith(b, "PK\x03\x04", 4) || StartsWith(b, "PK\x05\x06", 4) ||
      StartsWith(b, "PK\x07\x08", 4))
    return TImageFormat::Zip;
  if (StartsWith(b, "\x1F\x8B\x08", 3)) return TImageFormat::Gzip;  // deflate, the one method
  if (StartsWith(b, "\xFD\x37zXZ\0", 6)) return TImageFormat::Xz;
  // The stream's "BZh" and its block size, then a block's or the end's magic number.
  if (StartsWith(b, "BZh", 3) && b.size() >= 10 && b[3] >= '1' && b[3] <= '9' &&
      (StartsWith(b, "\x31\x41\x59\x26\x53\x59", 6, 4) ||
       StartsWith(b, "\x17\x72\x45\x38\x50\x90", 6, 4)))
    return TImageFormat::Bzip2;
  if (StartsWith(b, "\x28\xB5\x2F\xFD", 4)) return TImageFormat::Zstd;
  if (StartsWith(b, "7z\xBC\xAF\x27\x1C", 6)) return TImageFormat::SevenZip;
  if (StartsWith(b, "Rar!\x1A\x07", 6)) return TImageFormat::Rar;
  if (StartsWith(b, "ustar", 5, 257)) return TImageFormat::Tar;
  if (StartsWith(b, "\x89PNG\r\n\x1A\n", 8)) return TImageFormat::Png;
  // The start-of-image marker and a marker after it.
  if (StartsWith(b, "\xFF\xD8\xFF", 3) && b.size() > 3 && b[3] >= 0xC0 && b[3] != 0xFF)
    return TImageFormat::Jpeg;
  if (StartsWith(b, "GIF87a", 6) || StartsWith(b, "GIF89a", 6)) return TImageFormat::Gif;
  if (Bitmap(b, size)) return TImageFormat::Bmp;
  if (StartsWith(b, "%PDF-", 5)) return TImageFormat::Pdf;
  // Text only when every byte looked at is text: a vector table holds zero bytes, so an image
  // that merely begins with letters goes through.
  if (!b.empty() && AllText(b, b.size() < size)) {
    if (IntelHexLine(b)) return TImageFormat::IntelHex;
    if (SRecordLine(b)) return TImageFormat::SRecord;
    return TImageFormat::Text;
  }
  return TImageFormat::Raw;
}

std::string FormatNoun(TImageFormat format) { return Row(format).noun; }
std::string RawImageHow(TImageFormat format) { return Row(format).how; }
