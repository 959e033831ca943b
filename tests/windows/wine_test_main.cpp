// main of the Windows test programs: googletest, then an end line that wine-run looks for.
// Wine answers 0 even when a program cannot start; without the line the run counts as failed.
#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  std::fflush(stdout);
  std::printf("[qx-wine] exit %d\n", rc);
  std::fflush(stdout);
  return rc;
}
