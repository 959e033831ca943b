// BCrypt (Windows Vista and later): the system's own SHA-256, nothing to ship.
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <climits>

#include "system/Sha256.h"

namespace plat {
bool Sha256(const uint8_t* bytes, size_t n, TSha256& digest) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
    return false;
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = BCRYPT_SUCCESS(::BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0));
  // BCryptHashData takes a ULONG length: the bytes go in pieces.
  while (ok && n > 0) {
    const ULONG piece = n > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(n);
    ok = BCRYPT_SUCCESS(::BCryptHashData(hash, const_cast<PUCHAR>(bytes), piece, 0));
    bytes += piece;
    n -= piece;
  }
  if (ok)
    ok = BCRYPT_SUCCESS(
        ::BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0));
  if (hash) ::BCryptDestroyHash(hash);
  ::BCryptCloseAlgorithmProvider(alg, 0);
  return ok;
}
}  // namespace plat
