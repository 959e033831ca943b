/*
 * Loads a firmware file into memory and hashes it; image receives its hash and bytes only after
 * the check, the read and the hash have all succeeded, so a failure leaves it as it was.
 */
#include "Image.h"

#include <cstdio>

#include "ImageCheck.h"
#include "MemoryMap.h"
#include "files/Files.h"
#include "system/Sha256.h"

TResult HoldImage(TImage& image) {
  const std::string& path = image.path;
  if (TResult r = CheckImage(path); !r.Ok()) return r;
  plat::TOpened f = plat::OpenFile(path, plat::TOpenMode::Read);
  if (!f.file) return TResult::Fail(TReason::ImageUnusable, "the firmware file " + f.reason);
  const size_t most = FirmwareRegion().Bytes();
  auto bytes = std::make_shared<std::vector<uint8_t>>();
  uint8_t piece[4096];
  size_t n;
  // The check capped its size at region 0; a file that grows meanwhile is not read past it.
  while ((n = std::fread(piece, 1, sizeof piece, f.file)) > 0 && bytes->size() <= most)
    bytes->insert(bytes->end(), piece, piece + n);
  // fread returns 0 at the end of the file and on an error alike, so ferror has to tell them
  // apart, and before fclose ends the stream. An oversized file has also left the loop by now,
  // with at most one piece beyond the limit kept, enough for the size test below.
  const bool failed = std::ferror(f.file) != 0;
  std::fclose(f.file);
  if (failed || bytes->empty() || bytes->size() > most)
    return TResult::Fail(TReason::ImageUnusable,
                         "the firmware file " + path +
                             (failed ? " could not be read to its end: check the disk"
                                     : " changed while it was read: give an image that stays as "
                                       "it is"));
  plat::TSha256 digest{};
  if (!plat::Sha256(bytes->data(), bytes->size(), digest))
    return TResult::Fail(TReason::ImageUnusable,
                         "the system's SHA-256 cannot be used: the image's hash cannot be checked");
  image.sha256 = plat::HexDigits(digest);
  image.bytes = std::move(bytes);
  return {};
}
