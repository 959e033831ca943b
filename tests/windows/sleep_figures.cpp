// Figures for the timer resolution: how long Sleep(1) and Sleep(10) take before and after
// plat::Sleep raised the resolution. Prints, asserts nothing (the machine decides the figures).
//   wine-run build/sleep_figures.exe      or on Windows: sleep_figures.exe
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "system/Sleep.h"

namespace {
constexpr int kRounds = 100;

double NowMs() {
  static const double perMs = [] {
    LARGE_INTEGER f;
    ::QueryPerformanceFrequency(&f);
    return static_cast<double>(f.QuadPart) / 1000.0;
  }();
  LARGE_INTEGER c;
  ::QueryPerformanceCounter(&c);
  return static_cast<double>(c.QuadPart) / perMs;
}

template <class Pause>
void Measure(const char* what, unsigned ms, Pause pause) {
  std::vector<double> took;
  for (int i = 0; i < kRounds; ++i) {
    double t0 = NowMs();
    pause(ms);
    took.push_back(NowMs() - t0);
  }
  std::sort(took.begin(), took.end());
  double sum = 0;
  for (double t : took) sum += t;
  std::printf("%-34s Sleep(%2u): mean %6.2f ms  median %6.2f  min %6.2f  max %6.2f\n", what, ms,
              sum / kRounds, took[kRounds / 2], took.front(), took.back());
}
}  // namespace

int main() {
  // Before any plat::Sleep: the system's own resolution.
  for (unsigned ms : {1u, 10u}) Measure("default resolution (::Sleep)", ms, ::Sleep);
  plat::Sleep(0);  // raises the resolution for the rest of the program
  for (unsigned ms : {1u, 10u}) Measure("raised by plat::Sleep", ms, plat::Sleep);
  std::printf("[qx-wine] exit 0\n");
  return 0;
}
