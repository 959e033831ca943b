// The analyzer's memory map as the bootloader exposes it: targets, their regions, where the
// firmware goes and where the protection word sits. Header-only and below every layer, so the
// worker, the checks, the front ends and the simulated device all read the same table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

constexpr size_t kBlockBytes = 128;  // the bootloader reads and writes memory in such blocks

// Addresses are inclusive.
struct TRegion {
  uint32_t first;
  uint32_t last;
  constexpr uint32_t Bytes() const { return last - first + 1; }
};

struct TTarget {
  int32_t number;
  std::span<const TRegion> regions;
  uint32_t bytes;  // memory behind the target's addresses, from 0 (what the device answers for)
  bool erasable;   // the erase command works on this target only
};

inline constexpr TRegion kTarget0Regions[] = {
    {0x8000, 0x23FFF}, {0x24000, 0x27FFF}, {0x28000, 0x3BFFF}};
inline constexpr TRegion kTarget1Regions[] = {{0x0000, 0xFFFF}, {0x10000, 0x1FFFF}};
inline constexpr TTarget kTargets[] = {
    {0, kTarget0Regions, 0x40000, false},
    {1, kTarget1Regions, 0x20000, true},
};

constexpr int32_t kFirmwareTarget = 0;  // the image goes into region 0 of target 0
constexpr uint8_t kFirmwareRegion = 0;
constexpr int32_t kProtectTarget = 0;
constexpr uint32_t kProtectAddr = 0x3F000;  // protection word block; also the run address
constexpr int32_t kEraseTarget = 1;

constexpr const TTarget* FindTarget(int32_t target) {
  for (const TTarget& t : kTargets)
    if (t.number == target) return &t;
  return nullptr;
}

// The region, or nullptr when the target has no such region.
constexpr const TRegion* FindRegion(int32_t target, int32_t region) {
  const TTarget* t = FindTarget(target);
  if (!t || region < 0 || static_cast<size_t>(region) >= t->regions.size()) return nullptr;
  return &t->regions[static_cast<size_t>(region)];
}

constexpr const TRegion& FirmwareRegion() { return *FindRegion(kFirmwareTarget, kFirmwareRegion); }

// "target 0: regions 0 to 2; target 1: regions 0 and 1", for usage errors.
inline std::string RegionsText() {
  std::string s;
  for (const TTarget& t : kTargets) {
    if (!s.empty()) s += "; ";
    const size_t n = t.regions.size();
    s += "target " + std::to_string(t.number) + ": ";
    if (n == 1)
      s += "region 0";
    else if (n == 2)
      s += "regions 0 and 1";
    else
      s += "regions 0 to " + std::to_string(n - 1);
  }
  return s;
}

static_assert(FirmwareRegion().first == 0x8000);
static_assert(kProtectAddr + kBlockBytes <= kTargets[0].bytes);
