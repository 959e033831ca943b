// Helpers the tests share, on Linux and under Wine: waiting for a condition, pattern images, files,
// temporary folders. Names are UTF-8 (std::filesystem paths built from char8_t).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace qxtest {

using Clock = std::chrono::steady_clock;

// Against hangs only: a condition that should hold much sooner.
constexpr auto kHangLimit = std::chrono::seconds(60);

// Polls done until it holds (true) or limit passes (false). pump runs between polls (a window
// test processes its events there).
bool WaitUntil(const std::function<bool()>& done, Clock::duration limit = kHangLimit,
               const std::function<void()>& pump = {});

// The sanitizer runs set QX_SKIP_LONG: cases that only wait long (tens of seconds of silence)
// run in the main suite alone.
bool LongRunsSkipped();

// Repeatable bytes that no two seeds share, so a shifted or foreign block shows.
std::vector<uint8_t> Pattern(size_t n, unsigned seed);

void PutFile(const std::filesystem::path& p, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> GetFile(const std::filesystem::path& p);
std::string Slurp(const std::filesystem::path& p);  // the file as text; empty when missing
std::vector<uint8_t> Slice(const std::vector<uint8_t>& v, size_t from, size_t n);

// The device's frames end with the run request, then the status requests that ask whether the
// new firmware answers (one at least, nothing else after the run request).
bool EndsStartedAndAsked(const std::vector<std::string>& frames);

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const;  // UTF-8

 private:
  std::filesystem::path path_;
};

}  // namespace qxtest
