// Linux: /proc/PID/fd holds a link per open file. Only the processes the user may look at
// answer (the others' fd folders refuse), so a holder of another user stays unseen.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>

#include "comm/PortHolder.h"

namespace {
std::string Root(const std::string& procRoot) { return procRoot.empty() ? "/proc" : procRoot; }

bool Digits(const char* s) {
  if (!*s) return false;
  for (; *s; ++s)
    if (!std::isdigit(static_cast<unsigned char>(*s))) return false;
  return true;
}

std::string DeviceKey(dev_t rdev) { return std::to_string(static_cast<unsigned long long>(rdev)); }

std::string Comm(const std::string& process) {
  std::ifstream in(process + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// Calls seen(pid, process folder) for each process folder under the root.
template <class Seen>
void EachProcess(const std::string& root, Seen seen) {
  DIR* dir = ::opendir(root.c_str());
  if (!dir) return;
  while (const dirent* e = ::readdir(dir))
    if (Digits(e->d_name)) seen(std::atoi(e->d_name), root + "/" + e->d_name);
  ::closedir(dir);
}

// The character devices a process holds, each once. Only links into /dev are looked at
// further: a stat of a socket's or a network file's link could wait on a remote server.
std::vector<dev_t> HeldBy(const std::string& process) {
  std::vector<dev_t> held;
  const std::string fdFolder = process + "/fd";
  DIR* dir = ::opendir(fdFolder.c_str());
  if (!dir) return held;  // another user's process, or one that just ended
  while (const dirent* e = ::readdir(dir)) {
    if (!Digits(e->d_name)) continue;
    const std::string link = fdFolder + "/" + e->d_name;
    char target[256];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (std::string(target).rfind("/dev/", 0) != 0) continue;
    struct stat st {};
    if (::stat(link.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
    if (std::find(held.begin(), held.end(), st.st_rdev) == held.end()) held.push_back(st.st_rdev);
  }
  ::closedir(dir);
  return held;
}
}  // namespace

std::map<std::string, std::vector<TPortHolder>> HeldDevices(const std::string& procRoot) {
  std::map<std::string, std::vector<TPortHolder>> held;
  EachProcess(Root(procRoot), [&](int pid, const std::string& process) {
    const std::vector<dev_t> devices = HeldBy(process);
    if (devices.empty()) return;
    const TPortHolder holder{pid, Comm(process)};
    for (dev_t d : devices) held[DeviceKey(d)].push_back(holder);
  });
  for (auto& [device, holders] : held)
    std::sort(holders.begin(), holders.end(),
              [](const TPortHolder& a, const TPortHolder& b) { return a.pid < b.pid; });
  return held;
}

std::vector<TPortHolder> PortHolders(const std::string& devicePath, const std::string& procRoot) {
  struct stat st {};
  if (::stat(devicePath.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return {};
  std::vector<TPortHolder> holders;
  EachProcess(Root(procRoot), [&](int pid, const std::string& process) {
    const std::vector<dev_t> devices = HeldBy(process);
    if (std::find(devices.begin(), devices.end(), st.st_rdev) != devices.end())
      holders.push_back({pid, Comm(process)});
  });
  std::sort(holders.begin(), holders.end(),
            [](const TPortHolder& a, const TPortHolder& b) { return a.pid < b.pid; });
  return holders;
}

bool ModemManagerRuns(const std::string& procRoot) {
  bool runs = false;
  EachProcess(Root(procRoot), [&](int, const std::string& process) {
    if (!runs && Comm(process) == "ModemManager") runs = true;
  });
  return runs;
}

bool HoldersTold(const std::string& devicePath) {
  struct stat st {};
  return ::stat(devicePath.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

int OwnProcessId() { return static_cast<int>(::getpid()); }
