#include "ImageCheck.h"

#include <cstdio>
#include <filesystem>

#include "JobKinds.h"
#include "MemoryMap.h"
#include "files/Files.h"

namespace fs = std::filesystem;

namespace {
std::string Bytes(uintmax_t n) { return std::to_string(n) + " bytes"; }

// Opened the way the job will open it, so a FIFO, a device or a folder is refused here without
// blocking. The size comes from the open file, not from the name.
plat::TOpened OpenToRead(const std::string& path) {
  return plat::OpenFile(path, plat::TOpenMode::Read);
}

bool OpenForSize(const std::string& path, uintmax_t& size, std::string& reason,
                 plat::TOpened (*open)(const std::string&) = OpenToRead) {
  plat::TOpened opened = open(path);
  if (!opened.file) {
    reason = opened.reason;
    return false;
  }
  long n = -1;
  if (std::fseek(opened.file, 0, SEEK_END) == 0) n = std::ftell(opened.file);
  std::fclose(opened.file);
  std::error_code ec;
  size =
      n >= 0 ? static_cast<uintmax_t>(n) : fs::file_size(plat::PathOf(path), ec);  // beyond a long
  if (ec) size = 0;
  return true;
}
}  // namespace

TResult CheckImage(const std::string& path) {
  uintmax_t size = 0;
  std::string reason;
  if (!OpenForSize(path, size, reason))
    return TResult::Fail(TReason::ImageUnusable, "the firmware file " + reason);
  if (size == 0) return TResult::Fail(TReason::ImageUnusable, "firmware file is empty: " + path);
  // A file of exactly the region's size passes.
  if (size > FirmwareRegion().Bytes())
    return TResult::Fail(TReason::ImageUnusable,
                         "firmware file is too large (" + Bytes(size) + "; region 0 holds " +
                             Bytes(FirmwareRegion().Bytes()) + "): " + path);
  return {};
}

TResult CheckJobFile(const TJobRequest& job) {
  const TJobKindRow& row = JobKindRow(job.kind);
  if (row.file == TJobFile::None) return {};
  if (!FindRegion(job.target, job.region))
    return TResult::Fail(TReason::NoSuchRegion, "target " + std::to_string(job.target) +
                                                    " has no region " + std::to_string(job.region) +
                                                    " (" + RegionsText() + ")");
  const TRegion& r = *FindRegion(job.target, job.region);
  std::string reason;
  if (row.file == TJobFile::Creates) {
    // Only looked at: the user's file is neither created nor emptied before the device answers.
    if (!plat::RegularOrAbsent(job.file, reason))
      return TResult::Fail(TReason::FileUnusable, "the file to read into " + reason);
    const fs::path folder = plat::PathOf(job.file).parent_path();
    std::error_code ec;
    if (!folder.empty() && !fs::is_directory(folder, ec))
      return TResult::Fail(TReason::FileUnusable,
                           "the folder for the file does not exist: " + plat::Utf8Of(folder));
    return {};
  }
  uintmax_t size = 0;
  if (!OpenForSize(job.file, size, reason, plat::OpenSource))
    return TResult::Fail(TReason::FileUnusable, "the file to write " + reason);
  if (size == 0) return TResult::Fail(TReason::FileUnusable, "the file is empty: " + job.file);
  if (size > r.Bytes())
    return TResult::Fail(TReason::NoSuchRegion, "the file is too large (" + Bytes(size) +
                                                    "; the region holds " + Bytes(r.Bytes()) +
                                                    "): " + job.file);
  return {};
}
