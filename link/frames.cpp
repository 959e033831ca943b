/*
 * Turns requests and data blocks into upper-case hex frames and decodes the replies to them. Both
 * builders check that the fields and the buffer fit before writing, share one header layout, and
 * return the characters written, or 0 with the buffer untouched. No state is kept between calls,
 * so a reply has to be passed in whole.
 */
#include "frames.h"

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr size_t kMaxDataDigits = 2 * kBlockBytes;

// Writes value as width upper-case hex digits, most significant first.
uint8_t* PutHex(uint8_t* p, uint32_t value, int width) {
  for (int i = width - 1; i >= 0; --i) p[i] = kHexDigits[(value >> (4 * (width - 1 - i))) & 0xF];
  return p + width;
}

// PutHex silently drops digits beyond its width (0x12345 at width 4 becomes 2345), so out-of-range
// values must be refused here. len is 64-bit so a data size is not narrowed before the check.
bool HeaderFits(uint32_t addr, int64_t len) {
  return addr < kAddrLimit && len >= 0 && len < kLengthLimit;
}

uint8_t* PutHeader(uint8_t* p, uint8_t target, uint32_t addr, uint8_t cmd, uint32_t len) {
  p = PutHex(p, target, 2);
  p = PutHex(p, addr, 6);
  p = PutHex(p, cmd, 2);
  return PutHex(p, len, 4);
}

// Data digits are upper case only; the device never sends lower case there.
int DataDigit(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int ChecksumDigit(uint8_t c) {
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return DataDigit(c);
}

}  // namespace

size_t BuildRequest(std::span<uint8_t> out, uint8_t target, uint32_t addr, uint8_t cmd,
                    int32_t len) {
  if (!HeaderFits(addr, len) || out.size() < kRequestFrameChars) return 0;
  uint8_t* p = PutHeader(out.data(), target, addr, cmd, static_cast<uint32_t>(len));
  *p = kFrameEnd;
  return kRequestFrameChars;
}

size_t BuildDataFrame(std::span<uint8_t> out, uint8_t target, uint32_t addr, uint8_t cmd,
                      std::span<const uint8_t> data) {
  if (!HeaderFits(addr, static_cast<int64_t>(data.size()))) return 0;
  const size_t total = DataFrameChars(data.size());
  if (out.size() < total) return 0;
  uint8_t* p = PutHeader(out.data(), target, addr, cmd, static_cast<uint32_t>(data.size()));
  // XOR of the data bytes alone, header excluded: 1A and 2B give 31, no data gives 00.
  uint8_t sum = 0;
  for (uint8_t b : data) {
    p = PutHex(p, b, 2);
    sum ^= b;
  }
  p = PutHex(p, sum, 2);
  *p = kFrameEnd;
  return total;
}

// The first three bytes are not checked.
bool IsPositiveAck(std::span<const uint8_t> reply) {
  return reply.size() >= 7 && reply[3] == 'O' && reply[4] == '.' && reply[5] == 'K' &&
         reply[6] == '.';
}

// block is overwritten before the checksum is compared, so use it only when good is true.
TDecoded DecodeDataReply(std::span<const uint8_t> reply, std::span<uint8_t, kBlockBytes> block) {
  TDecoded r;
  if (reply.size() < 2) return r;
  size_t j = 0;
  size_t digits = 0;
  uint8_t sum = 0;
  // Stops before the two checksum characters. Other characters are skipped without breaking a
  // pair: 1, space, A still gives 1A.
  for (size_t i = 0; i + 2 < reply.size(); ++i) {
    const int d = DataDigit(reply[i]);
    if (d < 0) continue;
    if (++digits > kMaxDataDigits) continue;  // counted so the block fails, never stored
    if (digits % 2 == 1) {
      block[j] = static_cast<uint8_t>(d << 4);
    } else {
      block[j] = static_cast<uint8_t>(block[j] + d);
      sum ^= block[j];
      ++j;
    }
  }
  r.len = static_cast<uint8_t>(j);
  const int hi = ChecksumDigit(reply[reply.size() - 2]);
  const int lo = ChecksumDigit(reply[reply.size() - 1]);
  r.good = digits <= kMaxDataDigits && hi >= 0 && lo >= 0 && ((hi << 4) | lo) == sum;
  return r;
}
