/*
 * Gives the tests small helpers: waiting by polling, repeatable bytes, whole-file reads and
 * writes, and a temporary folder that lives as long as its object. A file that cannot be opened
 * reads as empty.
 */
#include "TestSupport.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <thread>

namespace qxtest {

bool LongRunsSkipped() { return std::getenv("QX_SKIP_LONG") != nullptr; }

namespace {
constexpr auto kPollStep = std::chrono::milliseconds(2);
}

bool WaitUntil(const std::function<bool()>& done, Clock::duration limit,
               const std::function<void()>& pump) {
  const auto end = Clock::now() + limit;
  // The condition is looked at before the clock, so one that already holds gives true even with a
  // limit of 0.
  while (!done()) {
    if (Clock::now() > end) return false;
    if (pump) pump();
    std::this_thread::sleep_for(kPollStep);
  }
  return true;
}

std::vector<uint8_t> Pattern(size_t n, unsigned seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1664525u + 1013904223u;
    // The high byte is taken because the low bits of such a generator repeat after short periods.
    // Seed 0 starts x at 1, so its first byte is 60.
    b = static_cast<uint8_t>(x >> 24);
  }
  return v;
}

void PutFile(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> GetFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<uint8_t> Slice(const std::vector<uint8_t>& v, size_t from, size_t n) {
  return {v.begin() + static_cast<std::ptrdiff_t>(from),
          v.begin() + static_cast<std::ptrdiff_t>(from + n)};
}

TempDir::TempDir() {
  // A name nobody has: create_directory fails on one that exists, so a clash tries again.
  constexpr int kTries = 100;
  static std::mt19937_64 random{std::random_device{}()};
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  for (int i = 0; i < kTries; ++i) {
    std::filesystem::path p = base / ("qxtest" + std::to_string(random() % 1000000000u));
    std::error_code ec;
    if (std::filesystem::create_directory(p, ec)) {
      path_ = std::move(p);
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary folder");
}

std::string TempDir::operator/(const std::string& name) const {
  // Going through char8_t makes the path read the name as UTF-8; a plain char string would be
  // taken in the ANSI code page on Windows.
  const std::u8string s = (path_ / std::u8string(name.begin(), name.end())).u8string();
  return std::string(s.begin(), s.end());
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

bool EndsStartedAndAsked(const std::vector<std::string>& frames) {
  // Searches from the end for the last run request. It fails when that is the final frame or is
  // absent; followed by a single READSTATUS it passes.
  const auto run = std::find(frames.rbegin(), frames.rend(), "0003F000410000");
  return run != frames.rbegin() && run != frames.rend() &&
         std::all_of(frames.rbegin(), run, [](const std::string& f) { return f == "READSTATUS"; });
}

}  // namespace qxtest
