/*
 * Wraps one std::thread run of Execute, keeping a launch failure as text.
 */
#include "system/Thread.h"

#include <system_error>

TThread::~TThread() { TerminateAndWait(); }

bool TThread::Start() {
  // A repeat call after a failed start or a join returns false.
  if (started_) return thread_.joinable();
  started_ = true;
  try {
    thread_ = std::thread([this] { Execute(); });
  } catch (const std::system_error& e) {
    startError_ = e.code().message();
    return false;
  }
  return true;
}

void TThread::Terminate() {
  terminated_.store(true);
  TerminatedSet();
}

void TThread::WaitFor() {
  // Called from Execute itself, this returns without joining, since a self-join would fail.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}
