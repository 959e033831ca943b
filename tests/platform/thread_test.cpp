/*
 * Runs a small counting thread to check that a TThread does nothing until Start, stops once
 * terminated, and can be destroyed unstarted.
 */
#include "system/Thread.h"

#include <gtest/gtest.h>

#include <atomic>

#include "system/Sleep.h"

namespace {
class Counter : public TThread {
 public:
  // The thread must end here, while passes, woken and the overrides still exist; a base destructor
  // would run after they are gone.
  ~Counter() override { TerminateAndWait(); }
  std::atomic<int> passes{0};
  std::atomic<bool> woken{false};

 protected:
  void Execute() override {
    while (!Terminated()) {
      ++passes;
      plat::Sleep(1);
    }
  }
  void TerminatedSet() override { woken = true; }
};
}  // namespace

TEST(Thread, CreatedWithoutRunningThenStartedAndStoppedByItsFlag) {
  Counter t;
  plat::Sleep(20);
  EXPECT_EQ(t.passes.load(), 0);
  t.Start();
  t.Start();  // a second start does nothing
  ASSERT_TRUE([&] {
    for (int i = 0; i < 2000 && t.passes.load() == 0; ++i) plat::Sleep(1);
    return t.passes.load() > 0;
  }());
  t.TerminateAndWait();
  EXPECT_TRUE(t.woken.load());
  int after = t.passes.load();
  plat::Sleep(10);
  EXPECT_EQ(t.passes.load(), after);  // Execute has returned
}

TEST(Thread, FreeingANeverStartedThreadReturns) {
  Counter t;
  SUCCEED();
}
