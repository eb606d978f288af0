// MD5 through libcrypto's EVP interface.
#include <openssl/evp.h>

#include <array>
#include <cstring>

#include "md5.h"

namespace vexo_detail {

bool Md5Digest(const unsigned char* data, std::size_t size, unsigned char* digest) {
  // Room for the longest digest EVP can produce, so the length is checked before any byte reaches
  // the caller.
  std::array<unsigned char, EVP_MAX_MD_SIZE> result{};
  unsigned int length = 0;
  if (EVP_Digest(data, size, result.data(), &length, EVP_md5(), nullptr) != 1 || length != kMd5Size) return false;
  // Copied only on success; after a failure the caller's buffer keeps its old contents.
  std::memcpy(digest, result.data(), kMd5Size);
  return true;
}

}  // namespace vexo_detail
