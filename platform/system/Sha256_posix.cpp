// nettle (libnettle8): already on every Debian system through GnuTLS, which apt itself needs.
#include <nettle/sha2.h>

#include "system/Sha256.h"

namespace plat {
bool Sha256(const uint8_t* bytes, size_t n, TSha256& digest) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, n, bytes);
  sha256_digest(&ctx, digest.size(), digest.data());
  return true;
}
}  // namespace plat
