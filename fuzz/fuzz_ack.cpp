// Acknowledgements: whatever the port hands over. Positive exactly when characters 3 to 6 are
// "O.K.", and nothing outside the reply is read.
#include <cstring>

#include "FuzzCheck.h"
#include "frames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto reply = ExactCopy(data, size);
  const bool positive = IsPositiveAck({reply.get(), size});
  FUZZ_CHECK(positive == (size >= 7 && std::memcmp(reply.get() + 3, "O.K.", 4) == 0));
  return 0;
}
