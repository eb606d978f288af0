// Digests through OpenSSL's libcrypto.
#include <openssl/evp.h>

#include <algorithm>

#include "digest.h"

namespace vexo_detail {

bool Md5(const unsigned char* data, std::size_t size, unsigned char* digest) {
  unsigned int length = 0;
  // Fails where the configuration offers no MD5 (a FIPS-only provider set).
  if (EVP_Digest(data, size, digest, &length, EVP_md5(), nullptr) == 1 && length == kMd5Size) return true;
  std::fill_n(digest, kMd5Size, 0);
  return false;
}

}  // namespace vexo_detail
