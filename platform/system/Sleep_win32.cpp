// Win32 pauses. Windows rounds Sleep up to its timer tick (about 15.6 ms) unless the timer
// resolution is raised, which would turn the 10 ms polls and 1 ms steps of the link into
// 16 ms ones; so the first pause raises it to 1 ms for the rest of the program.
#include <windows.h>
// after windows.h, which it needs
#include <mmsystem.h>

#include "system/Sleep.h"

namespace {
constexpr UINT kWantedTimerPeriodMs = 1;

class TimerResolution {
 public:
  TimerResolution() {
    TIMECAPS caps{};
    UINT period = kWantedTimerPeriodMs;
    if (::timeGetDevCaps(&caps, sizeof caps) == MMSYSERR_NOERROR && caps.wPeriodMin > period)
      period = caps.wPeriodMin;
    if (::timeBeginPeriod(period) == TIMERR_NOERROR) period_ = period;
  }
  ~TimerResolution() {
    if (period_) ::timeEndPeriod(period_);
  }
  TimerResolution(const TimerResolution&) = delete;
  TimerResolution& operator=(const TimerResolution&) = delete;

 private:
  UINT period_ = 0;
};
}  // namespace

namespace plat {
void Sleep(unsigned ms) {
  static const TimerResolution raised;  // once, on the first pause of any thread
  ::Sleep(ms);  // 0 gives the rest of the time slice to another ready thread
}
}  // namespace plat
