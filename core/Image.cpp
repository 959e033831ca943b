#include "Image.h"

#include <algorithm>
#include <cstdio>

#include "ImageCheck.h"
#include "MemoryMap.h"
#include "files/Files.h"
#include "system/Sha256.h"

namespace {
// A file the check refused, looked at for what it is: a build's other outputs (ELF, HEX) are
// often larger than region 0, and what the file is says more than its size.
TResult FormatOfFile(const std::string& path) {
  plat::TOpened f = plat::OpenFile(path, plat::TOpenMode::Read);
  if (!f.file) return {};  // missing, a folder, a pipe: the check's reason stands
  uint8_t head[kImageFormatPrefix];
  const size_t n = std::fread(head, 1, sizeof head, f.file);
  long end = -1;
  if (std::fseek(f.file, 0, SEEK_END) == 0) end = std::ftell(f.file);
  std::fclose(f.file);
  if (n == 0 || end < 0) return {};
  return CheckRawImage(path, {head, n}, static_cast<uint64_t>(end));
}
}  // namespace

TResult CheckRawImage(const std::string& path, std::span<const uint8_t> head, uint64_t size) {
  const TImageFormat format =
      ImageFormatOf(head.first(std::min(head.size(), kImageFormatPrefix)), size);
  if (format == TImageFormat::Raw) return {};
  TResult r = TResult::Fail(TReason::ImageUnusable,
                            "the firmware file " + path + " is " + FormatNoun(format) +
                                ", not a raw image: " + RawImageHow(format));
  r.format = format;
  return r;
}

TResult HoldImage(TImage& image) {
  const std::string& path = image.path;
  if (TResult r = CheckImage(path); !r.Ok()) {
    if (!image.force)
      if (TResult kind = FormatOfFile(path); !kind.Ok()) return kind;
    return r;
  }
  plat::TOpened f = plat::OpenFile(path, plat::TOpenMode::Read);
  if (!f.file) return TResult::Fail(TReason::ImageUnusable, "the firmware file " + f.reason);
  const size_t most = FirmwareRegion().Bytes();
  auto bytes = std::make_shared<std::vector<uint8_t>>();
  uint8_t piece[4096];
  size_t n;
  // The check capped its size at region 0; a file that grows meanwhile is not read past it.
  while ((n = std::fread(piece, 1, sizeof piece, f.file)) > 0 && bytes->size() <= most)
    bytes->insert(bytes->end(), piece, piece + n);
  const bool failed = std::ferror(f.file) != 0;
  std::fclose(f.file);
  if (failed || bytes->empty() || bytes->size() > most)
    return TResult::Fail(TReason::ImageUnusable,
                         "the firmware file " + path +
                             (failed ? " could not be read to its end: check the disk"
                                     : " changed while it was read: give an image that stays as "
                                       "it is"));
  // Looked at in the bytes held: what is checked is what is written.
  if (!image.force)
    if (TResult kind = CheckRawImage(path, *bytes, bytes->size()); !kind.Ok()) return kind;
  plat::TSha256 digest{};
  if (!plat::Sha256(bytes->data(), bytes->size(), digest))
    return TResult::Fail(TReason::ImageUnusable,
                         "the system's SHA-256 cannot be used: the image's hash cannot be checked");
  image.sha256 = plat::HexDigits(digest);
  image.bytes = std::move(bytes);
  return {};
}
