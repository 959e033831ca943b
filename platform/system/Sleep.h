// Fixed pauses in milliseconds. In a namespace so it never meets the Win32 Sleep.
#pragma once

namespace plat {
void Sleep(unsigned ms);  // 0 only yields the processor
}
