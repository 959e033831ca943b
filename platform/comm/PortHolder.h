// Which programs hold a port open, seen without opening it: for a busy port's reason and for
// qxflash list. Linux: the open files under /proc of the processes the user may look at (the
// user's own; every one for root); a holder that runs as another user stays unseen. Windows
// tells no program's handles: nothing is seen there.
#pragma once

#include <map>
#include <string>
#include <vector>

struct TPortHolder {
  int pid = 0;
  std::string name;  // the program's name as the system keeps it (Linux: comm, 15 characters)
};

// The holders of the device at devicePath (links followed; two names of one device are one).
// procRoot: "/proc" when empty, a test's tree otherwise.
std::vector<TPortHolder> PortHolders(const std::string& devicePath, const std::string& procRoot);

// Every character device held by a process the user may look at, by its device number as
// TPresentPort::device spells it: one look for a whole list of ports.
std::map<std::string, std::vector<TPortHolder>> HeldDevices(const std::string& procRoot);

// Whether a process named ModemManager runs (its name is visible to every user, its open files
// are not): it opens each new USB serial port for some seconds after plugging in.
bool ModemManagerRuns(const std::string& procRoot);

// Whether devicePath is a device of the system whose holders the system could tell (Linux: a
// character device; Windows: never), not a port served inside the process.
bool HoldersTold(const std::string& devicePath);

// This program's own process id, as PortHolders() gives holders.
int OwnProcessId();

// "minicom (pid 4242)", several joined with " and "; each name as plat::ShownText shows it.
std::string HoldersText(const std::vector<TPortHolder>& holders);
