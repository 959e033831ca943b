// The port error's words on POSIX systems.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "comm/CommError.h"

namespace {
const char kPlainAdvice[] =
    "join the group the port belongs to (ls -l shows it; sudo adduser $USER GROUP), then log in "
    "again.";
constexpr int kMaxEntries = 4096;  // a device folder, not a file system to walk
}  // namespace

std::string CommPermissionAdvice(const std::string& device) {
  struct stat st {};
  if (::stat(device.c_str(), &st) != 0) return kPlainAdvice;
  TNodeAccess node;
  node.mode = st.st_mode;
  // Both lookups share this buffer, and pw_name points into it, so the owner must be copied into
  // node before getgrgid_r overwrites it.
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* pwFound = nullptr;
  // A user without an entry gives 0 with a null pwFound, hence both tests; uid 1001 then shows as
  // "1001".
  node.owner = ::getpwuid_r(st.st_uid, &pw, buffer.data(), buffer.size(), &pwFound) == 0 && pwFound
                   ? pw.pw_name
                   : std::to_string(st.st_uid);
  group gr{};
  group* grFound = nullptr;
  node.group = ::getgrgid_r(st.st_gid, &gr, buffer.data(), buffer.size(), &grFound) == 0 && grFound
                   ? gr.gr_name
                   : std::to_string(st.st_gid);
  return PermissionAdviceOf(node, CommGuide());
}

std::string CommNearestPort(const std::string& device) {
  const std::filesystem::path path(device);
  // A bare name such as "ttyUSB0" has no parent, so the current folder is searched.
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  std::vector<std::string> present;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  // n counts every entry, not just matches. A folder that cannot be read sets ec and leaves
  // present empty, without an exception.
  for (int n = 0; !ec && it != end && n < kMaxEntries; it.increment(ec), ++n) {
    const std::string name = it->path().filename().string();
    if (name.rfind("tty", 0) != 0 || name == "tty") continue;
    // Kept apart from ec, so that one entry that cannot be examined is skipped instead of ending
    // the walk.
    std::error_code typeError;
    if (std::filesystem::is_character_file(it->path(), typeError)) present.push_back(name);
  }
  return NearestPortOf(path.filename().string(), present);
}

std::string CommShownName(const std::string& device) { return device; }

std::string CommOsText(int osError) { return std::strerror(osError); }

std::string CommGuide() {
  static const std::string guide = [] {
    char path[4096];
    // readlink adds no terminating zero, so n gives the length; n equal to 4096 may mean a cut
    // path and counts as failure.
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path);
    return n > 0 && n < static_cast<ssize_t>(sizeof path) ? CommGuideOf(std::string(path, n))
                                                          : std::string();
  }();
  return guide;
}
