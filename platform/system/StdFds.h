// The standard streams of a program started with some of them closed (`>&-`; some service
// managers and cron set-ups do it).
#pragma once

namespace plat {
// Each of standard input, output and error that is not open is opened onto the null device, so
// that no file or port opened later takes its place and gets the log lines. First thing in main.
void OpenStandardStreams();
}  // namespace plat
