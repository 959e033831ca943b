#include "ImageCheck.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "arm_usb.h"

namespace fs = std::filesystem;

namespace {
std::string Bytes(uintmax_t n) { return std::to_string(n) + " bytes"; }
}  // namespace

TResult CheckImage(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(path, ec))
    return TResult::Fail(TReason::ImageUnusable, "firmware file not found: " + path);
  if (!fs::is_regular_file(path, ec))
    return TResult::Fail(TReason::ImageUnusable,
                         "not a firmware file (a directory or device?): " + path);
  const uintmax_t size = fs::file_size(path, ec);
  if (ec || size == 0)
    return TResult::Fail(TReason::ImageUnusable, "firmware file is empty: " + path);
  if (size > kTarget0Regions[0].Bytes())
    return TResult::Fail(TReason::ImageUnusable,
                         "firmware file is too large (" + Bytes(size) + "; region 0 holds " +
                             Bytes(kTarget0Regions[0].Bytes()) + "): " + path);
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f)
    return TResult::Fail(
        TReason::ImageUnusable,
        "cannot read the firmware file (" + std::string(std::strerror(errno)) + "): " + path);
  std::fclose(f);
  return {};
}

TResult CheckJobFile(const TJobRequest& job) {
  if (job.kind == TJobKind::Erase) return {};
  if (job.region < 0 || job.region > 255 ||
      !FindRegion(job.target, static_cast<uint8_t>(job.region)))
    return TResult::Fail(TReason::NoSuchRegion,
                         "target " + std::to_string(job.target) + " has no region " +
                             std::to_string(job.region) +
                             " (target 0: regions 0 to 2; target 1: regions 0 and 1)");
  const TRegion& r = *FindRegion(job.target, static_cast<uint8_t>(job.region));
  std::error_code ec;
  if (job.kind == TJobKind::Read) {
    const fs::path folder = fs::path(job.file).parent_path();
    if (fs::is_directory(job.file, ec))
      return TResult::Fail(TReason::FileUnusable, "a folder, not a file name: " + job.file);
    if (!folder.empty() && !fs::is_directory(folder, ec))
      return TResult::Fail(TReason::FileUnusable,
                           "the folder for the file does not exist: " + folder.string());
    return {};
  }
  if (!fs::is_regular_file(job.file, ec))
    return TResult::Fail(TReason::FileUnusable,
                         "file not found (or not a plain file): " + job.file);
  const uintmax_t size = fs::file_size(job.file, ec);
  if (ec || size == 0)
    return TResult::Fail(TReason::FileUnusable, "the file is empty: " + job.file);
  if (size > r.Bytes())
    return TResult::Fail(TReason::NoSuchRegion, "the file is too large (" + Bytes(size) +
                                                    "; the region holds " + Bytes(r.Bytes()) +
                                                    "): " + job.file);
  return {};
}
