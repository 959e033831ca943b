// The checks a front end makes before the device is touched: is the firmware image usable, can
// a single job's file be read or written. One plain reason when not.
#pragma once

#include <string>

#include "Result.h"
#include "Session.h"

// None, or ImageUnusable with what is wrong: missing, not a plain file (a folder, a pipe, a
// device: refused without blocking), empty, larger than region 0 of target 0, unreadable.
TResult CheckImage(const std::string& path);
// None, NoSuchRegion (the target has no such region; a write file larger than the region), or
// FileUnusable (write: missing, not a plain file, empty; read: something other than a plain file
// under the name, or its folder missing; the read's file is only looked at, never created).
TResult CheckJobFile(const TJobRequest& job);
