// What N devices updated at once need of the process (open files, threads), counted before any
// device is touched: a run that cannot hold them all would fail devices it has half written.
#pragma once

#include <string>

// Descriptors one device holds at most at once: its port and the port's wake (a pipe), the
// read-back file, one for the lookups of its USB identity; its trace when traced.
constexpr int kFilesPerDevice = 5;
// Beside the devices: the record, and room for the image's open and the port list's lookups.
constexpr int kFilesShared = 4;
// Threads one device runs: its session's and its link worker's.
constexpr int kThreadsPerDevice = 2;

class TBudget {
 public:
  TBudget();  // counts what is open now: the base the devices come on top of
  // True when devices at once fit, the soft limits raised toward the need first; otherwise
  // why: "32 devices need 100 open files; this process may open 40: raise `ulimit -n`". The
  // threads are counted as the system counts them, with every other thread of the user's, of
  // which those of the running devices already are.
  bool Fits(int devices, bool traced, bool recorded, std::string& why, int running = 0) const;

 private:
  long base_ = 0;
};
