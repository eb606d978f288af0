// Message digests from the platform's maintained implementation.
#pragma once

#include <cstddef>

namespace vexo_detail {

inline constexpr std::size_t kMd5Size = 16;

// Writes the MD5 digest (RFC 1321) of `size` bytes into `digest`. False
// when the system could not compute it; `digest` is then all zeros.
bool Md5(const unsigned char* data, std::size_t size, unsigned char* digest);

}  // namespace vexo_detail
