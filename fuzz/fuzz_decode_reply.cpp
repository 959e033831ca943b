// Data replies: whatever the port hands over. The decoder must agree with a plain reading of
// the reply rules, and read nothing outside the reply nor store anything outside the block.
#include <algorithm>
#include <string>

#include "FuzzCheck.h"
#include "frames.h"

namespace {

int Nibble(uint8_t c, bool lowerToo) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (lowerToo && c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto reply = ExactCopy(data, size);
  auto block = std::make_unique<uint8_t[]>(kBlockBytes);  // zeroed, as the caller does
  const TDecoded d = DecodeDataReply({reply.get(), size},
                                     std::span<uint8_t, kBlockBytes>(block.get(), kBlockBytes));

  // The upper-case digits before the last two characters, taken in pairs.
  std::string digits;
  for (size_t i = 0; i + 2 < size; ++i)
    if (Nibble(data[i], false) >= 0) digits += static_cast<char>(data[i]);
  uint8_t expect[kBlockBytes] = {};
  uint8_t sum = 0;
  const size_t whole = std::min(digits.size() / 2, kBlockBytes);
  for (size_t k = 0; k < whole; ++k) {
    expect[k] =
        static_cast<uint8_t>(Nibble(digits[2 * k], false) * 16 + Nibble(digits[2 * k + 1], false));
    sum ^= expect[k];
  }
  // A lone last digit stays in the block as its high nibble, outside the count.
  if (digits.size() % 2 == 1 && digits.size() < 2 * kBlockBytes)
    expect[whole] = static_cast<uint8_t>(Nibble(digits.back(), false) << 4);

  bool good = size >= 2 && digits.size() <= 2 * kBlockBytes;
  if (good) {
    const int hi = Nibble(data[size - 2], true);
    const int lo = Nibble(data[size - 1], true);
    good = hi >= 0 && lo >= 0 && hi * 16 + lo == sum;
  }

  FUZZ_CHECK(d.len == whole);
  FUZZ_CHECK(d.good == good);
  FUZZ_CHECK(std::memcmp(block.get(), expect, kBlockBytes) == 0);
  return 0;
}
