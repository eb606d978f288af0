// Text conversion through the C library's iconv.
#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "messages.h"

namespace vexo_detail {

struct TextEncoder::Converter {
  explicit Converter(iconv_t descriptor) : cd(descriptor) {}
  ~Converter() { iconv_close(cd); }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // A descriptor keeps shift state between calls: one conversion at a time.
  std::mutex mutex;
  iconv_t cd;
};

TextEncoder::TextEncoder(const char* charset) {
  const iconv_t cd = iconv_open(charset, "UTF-8");
  if (cd != reinterpret_cast<iconv_t>(-1)) converter_ = std::make_unique<Converter>(cd);
}

TextEncoder::~TextEncoder() = default;

std::string TextEncoder::Convert(std::string_view utf8) {
  if (!converter_) return AsciiOnly(utf8);
  std::lock_guard lock(converter_->mutex);
  iconv(converter_->cd, nullptr, nullptr, nullptr, nullptr);
  // GBK never needs more bytes than UTF-8 for the same text; other
  // character sets may, and get the buffer grown.
  std::string out(utf8.size() + 4, '\0');
  char* in = const_cast<char*>(utf8.data());
  size_t inLeft = utf8.size();
  size_t used = 0;
  while (inLeft > 0) {
    char* dst = out.data() + used;
    size_t dstLeft = out.size() - used;
    const size_t rc = iconv(converter_->cd, &in, &inLeft, &dst, &dstLeft);
    const int error = errno;
    used = out.size() - dstLeft;
    if (rc != static_cast<size_t>(-1)) break;
    if (error == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    // Unconvertible or broken input: mark it and step over the character.
    if (used == out.size()) out.resize(out.size() * 2);
    out[used++] = '?';
    const size_t skip = std::min(Utf8SequenceLength(static_cast<unsigned char>(*in)), inLeft);
    in += skip;
    inLeft -= skip;
  }
  out.resize(used);
  return out;
}

}  // namespace vexo_detail
