// MD5 digests, from the system's cryptography library.
#pragma once

#include <cstddef>

namespace vexo_detail {

inline constexpr std::size_t kMd5Size = 16;

// Writes the 16-byte MD5 digest of `size` bytes into `digest`. False when
// the system could not compute it; `digest` is then left as it was.
bool Md5Digest(const unsigned char* data, std::size_t size, unsigned char* digest);

}  // namespace vexo_detail
