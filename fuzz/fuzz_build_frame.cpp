// Frame building, with any values and any room. A frame either fits whole, with every value in
// its field (address below 2^24, length below 2^16) and reads back to what was asked, or is
// refused with the buffer untouched; nothing is ever written past the buffer.
#include <fuzzer/FuzzedDataProvider.h>

#include <vector>

#include "FuzzCheck.h"
#include "frames.h"

namespace {

constexpr uint8_t kUntouched = 0xA5;

// Reads width upper-case hex digits; false on anything else.
bool ReadHex(const uint8_t*& p, int width, uint32_t& value) {
  value = 0;
  for (int i = 0; i < width; ++i, ++p) {
    int d;
    if (*p >= '0' && *p <= '9')
      d = *p - '0';
    else if (*p >= 'A' && *p <= 'F')
      d = *p - 'A' + 10;
    else
      return false;
    value = value * 16 + static_cast<uint32_t>(d);
  }
  return true;
}

bool HeaderIs(const uint8_t*& p, uint8_t target, uint32_t addr, uint8_t cmd, uint32_t len) {
  uint32_t t, a, c, l;
  return ReadHex(p, 2, t) && ReadHex(p, 6, a) && ReadHex(p, 2, c) && ReadHex(p, 4, l) &&
         t == target && a == addr && c == cmd && l == len;
}

uint32_t PickAddr(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0:
      return kAddrLimit - 2 + in.ConsumeIntegralInRange<uint32_t>(0, 3);
    case 1:
      return in.ConsumeIntegralInRange<uint32_t>(0, kAddrLimit - 1);
    default:
      return in.ConsumeIntegral<uint32_t>();
  }
}

// Room in the buffer: about what the frame needs, the transmit buffer's size, or anything.
size_t PickRoom(FuzzedDataProvider& in, size_t needed) {
  switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0:
      return needed - 2 + in.ConsumeIntegralInRange<size_t>(0, 4);
    case 1:
      return kTxBufBytes;
    default:
      return in.ConsumeIntegralInRange<size_t>(0, 2 * kTxBufBytes);
  }
}

bool Untouched(const uint8_t* p, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i)
    if (p[i] != kUntouched) return false;
  return true;
}

void Request(FuzzedDataProvider& in) {
  const uint8_t target = in.ConsumeIntegral<uint8_t>();
  const uint8_t cmd = in.ConsumeIntegral<uint8_t>();
  const uint32_t addr = PickAddr(in);
  const int32_t len = in.ConsumeBool() ? kLengthLimit - 2 + in.ConsumeIntegralInRange(0, 3)
                                       : in.ConsumeIntegral<int32_t>();
  const size_t room = PickRoom(in, kRequestFrameChars);
  auto out = std::make_unique<uint8_t[]>(room);
  std::memset(out.get(), kUntouched, room);

  const size_t n = BuildRequest({out.get(), room}, target, addr, cmd, len);
  const bool fits =
      addr < kAddrLimit && len >= 0 && len < kLengthLimit && room >= kRequestFrameChars;
  FUZZ_CHECK(n == (fits ? kRequestFrameChars : 0));
  FUZZ_CHECK(Untouched(out.get(), n, room));
  if (n == 0) return;
  const uint8_t* p = out.get();
  FUZZ_CHECK(HeaderIs(p, target, addr, cmd, static_cast<uint32_t>(len)));
  FUZZ_CHECK(*p == kFrameEnd);
}

void DataFrame(FuzzedDataProvider& in) {
  const uint8_t target = in.ConsumeIntegral<uint8_t>();
  const uint8_t cmd = in.ConsumeIntegral<uint8_t>();
  const uint32_t addr = PickAddr(in);
  // Mostly block-sized data; sometimes at the length limit, which no buffer of the worker holds.
  const size_t count = in.ConsumeIntegralInRange(0, 63) == 63
                           ? kLengthLimit - 2 + in.ConsumeIntegralInRange<size_t>(0, 3)
                           : in.ConsumeIntegralInRange<size_t>(0, 2 * kBlockBytes);
  const std::vector<uint8_t> pattern = in.ConsumeBytes<uint8_t>(count);
  auto bytes = std::make_unique<uint8_t[]>(count);
  for (size_t i = 0; i < count; ++i)
    bytes[i] = pattern.empty() ? static_cast<uint8_t>(i) : pattern[i % pattern.size()];
  const size_t needed = DataFrameChars(count);
  const size_t room = PickRoom(in, needed);
  auto out = std::make_unique<uint8_t[]>(room);
  std::memset(out.get(), kUntouched, room);

  const size_t n = BuildDataFrame({out.get(), room}, target, addr, cmd, {bytes.get(), count});
  const bool fits =
      addr < kAddrLimit && count < static_cast<size_t>(kLengthLimit) && room >= needed;
  FUZZ_CHECK(n == (fits ? needed : 0));
  FUZZ_CHECK(Untouched(out.get(), n, room));
  if (n == 0) return;
  const uint8_t* p = out.get();
  FUZZ_CHECK(HeaderIs(p, target, addr, cmd, static_cast<uint32_t>(count)));
  uint8_t sum = 0;
  for (size_t i = 0; i < count; ++i) {
    uint32_t b;
    FUZZ_CHECK(ReadHex(p, 2, b) && b == bytes[i]);
    sum ^= bytes[i];
  }
  uint32_t check;
  FUZZ_CHECK(ReadHex(p, 2, check) && check == sum);
  FUZZ_CHECK(*p == kFrameEnd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool())
    Request(in);
  else
    DataFrame(in);
  return 0;
}
