// A firmware image: its name, and once held, its bytes and their SHA-256. Every device of a run
// gets the bytes that were checked: what is written and what the read-back is compared with are
// those bytes, whatever happens to the file afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "Result.h"

struct TImage {
  TImage() = default;
  // Named, not yet held: the session holds it where its sequence looks at the file.
  TImage(std::string name) : path(std::move(name)) {}  // NOLINT: a name is an image to hold
  TImage(const char* name) : path(name) {}             // NOLINT

  std::string path;  // names it in messages and places the read-back file beside it
  std::shared_ptr<const std::vector<uint8_t>> bytes;
  std::string sha256;  // 64 lower-case hex digits, once held
  bool force = false;  // held even when it is plainly not a raw image (an ELF, a picture)
  bool Held() const { return bytes != nullptr; }
};

// Checks the file image.path names (CheckImage), reads it once (never past region 0, however it
// grows meanwhile) and hashes it. None, or ImageUnusable with what is wrong and what to do; with
// its format set when the file is plainly something else than a raw image (unless image.force).
TResult HoldImage(TImage& image);
// ImageUnusable with the format when bytes (a file's first ones, of size in all) are plainly not
// a raw image; else None.
TResult CheckRawImage(const std::string& path, std::span<const uint8_t> head, uint64_t size);
