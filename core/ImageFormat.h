// What a firmware file plainly is when it is not a raw image: a build's other outputs (ELF, HEX,
// S-record, UF2), an archive, a picture, a document, text. Only specific signatures count: a raw
// image begins with a vector table (addresses, so zero bytes) and is never taken for one.
#pragma once

#include <cstdint>
#include <span>
#include <string>

enum class TImageFormat {
  Raw,  // nothing else recognised: written as it is
  Elf,
  IntelHex,
  SRecord,
  Uf2,
  Zip,
  Gzip,
  Xz,
  Bzip2,
  Zstd,
  SevenZip,
  Rar,
  Tar,
  Png,
  Jpeg,
  Gif,
  Bmp,
  Pdf,
  Text,
};

// The bytes looked at: a file's first ones, the rules of text read no further.
inline constexpr size_t kImageFormatPrefix = 4096;

// The format of a file whose first bytes are head (at most kImageFormatPrefix, all of them when
// the file is shorter) and whose size is size.
TImageFormat ImageFormatOf(std::span<const uint8_t> head, uint64_t size);

// "an ELF file", "a PNG picture".
std::string FormatNoun(TImageFormat format);
// What makes a raw image of it, after a colon: "make the raw image with objcopy -O binary".
std::string RawImageHow(TImageFormat format);
