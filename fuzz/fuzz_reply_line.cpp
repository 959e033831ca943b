// Reply lines of the handshake: whatever one read returns, with the count it tells (negative
// when the port failed). The line ends at the first CR or LF, only the first kReplyMaxBytes
// bytes count, a match is the prefix byte for byte, and no byte past the count is read.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <string>

#include "FuzzCheck.h"
#include "Handshake.h"

namespace {

bool EndsLine(uint8_t c) { return c == '\r' || c == '\n'; }

bool SameBytes(const std::string& s, const uint8_t* p) {
  return std::equal(s.begin(), s.end(), p,
                    [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const uint8_t how = in.ConsumeIntegral<uint8_t>();
  std::string prefix;
  switch (how % 3) {
    case 0:
      prefix = kApplicationPrefix;
      break;
    case 1:
      prefix = kBootPrefix;
      break;
    default:
      prefix = in.ConsumeRandomLengthString(24);
      break;
  }
  const std::vector<uint8_t> bytes = in.ConsumeRemainingBytes<uint8_t>();
  const int size32 = static_cast<int>(bytes.size());
  int n = size32;  // the count the read told
  switch ((how / 3) % 4) {
    case 2:
      n = std::max(0, size32 - (how >> 5));
      break;  // fewer than the buffer holds
    case 3:
      n = -1 - (how >> 5);
      break;  // the port failed
    default:
      break;
  }
  const auto buf = ExactCopy(bytes.data(), static_cast<size_t>(n > 0 ? n : 0));

  const std::string line = ReplyLine(buf.get(), n);
  const size_t avail = static_cast<size_t>(std::max(n, 0));
  FUZZ_CHECK(line.size() <= avail);
  FUZZ_CHECK(SameBytes(line, buf.get()));
  FUZZ_CHECK(std::none_of(line.begin(), line.end(),
                          [](char c) { return EndsLine(static_cast<uint8_t>(c)); }));
  FUZZ_CHECK(line.size() == avail || EndsLine(buf[line.size()]));

  const size_t looked = std::min(avail, static_cast<size_t>(kReplyMaxBytes));
  size_t end = 0;
  while (end < looked && !EndsLine(buf[end])) ++end;
  const bool expect = end >= prefix.size() && SameBytes(prefix, buf.get());
  FUZZ_CHECK(ReplyMatches(buf.get(), n, prefix) == expect);
  return 0;
}
