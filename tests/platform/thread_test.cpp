#include "system/Thread.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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

// A thread the system will not give (another user at its limit, in a child): Start answers
// false with the system's reason and the object is freed as one never started, no abort.
TEST(Thread, NoThreadToBeHadIsAnAnswer) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const rlimit one{1, 1};  // the child itself is that user's one process
    if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::setrlimit(RLIMIT_NPROC, &one) != 0)
      ::_exit(10);
    int status;
    {
      Counter t;
      status = t.Start() ? 11 : t.StartError().empty() ? 12 : 0;
    }
    ::_exit(status);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st)) << "signal " << WTERMSIG(st);
  EXPECT_EQ(WEXITSTATUS(st), 0);
}
