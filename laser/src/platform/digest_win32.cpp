// Digests through CNG, the system's own cryptography interface.
#include <windows.h>
// After windows.h, whose types it uses.
#include <bcrypt.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "digest.h"

namespace vexo_detail {

bool Md5(const unsigned char* data, std::size_t size, unsigned char* digest) {
  std::fill_n(digest, kMd5Size, 0);
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_MD5_ALGORITHM, nullptr, 0)))
    return false;
  BCRYPT_HASH_HANDLE hash = nullptr;
  std::array<unsigned char, kMd5Size> result{};
  bool ok = BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0));
  // Fed in pieces that fit the interface's 32-bit lengths.
  constexpr std::size_t kPiece = 1u << 30;
  for (std::size_t done = 0; ok && done < size; done += kPiece) {
    const auto piece = static_cast<ULONG>(std::min(kPiece, size - done));
    ok = BCRYPT_SUCCESS(BCryptHashData(hash, const_cast<PUCHAR>(data + done), piece, 0));
  }
  ok = ok && BCRYPT_SUCCESS(BCryptFinishHash(hash, result.data(), kMd5Size, 0));
  if (hash) BCryptDestroyHash(hash);
  BCryptCloseAlgorithmProvider(algorithm, 0);
  if (ok) std::memcpy(digest, result.data(), kMd5Size);
  return ok;
}

}  // namespace vexo_detail
