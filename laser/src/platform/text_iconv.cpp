// GBK through glibc's iconv.
#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "messages.h"

namespace vexo_detail {
namespace {

// Bytes taken by the UTF-8 character that starts with `lead`; a stray byte
// counts as one.
size_t Utf8SequenceLength(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  return 1;
}

// One converter for the life of the library; iconv descriptors keep shift
// state, so calls are serialised.
class GbkEncoder {
 public:
  GbkEncoder() : cd_(iconv_open("GBK", "UTF-8")) {}
  ~GbkEncoder() {
    if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
  }
  GbkEncoder(const GbkEncoder&) = delete;
  GbkEncoder& operator=(const GbkEncoder&) = delete;

  std::string Convert(std::string_view utf8) {
    std::lock_guard lock(mutex_);
    if (cd_ == reinterpret_cast<iconv_t>(-1)) return std::string(utf8);
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    std::string out;
    // GBK never needs more bytes than UTF-8 for the same text.
    out.resize(utf8.size() + 4);
    char* in = const_cast<char*>(utf8.data());
    size_t inLeft = utf8.size();
    char* dst = out.data();
    size_t dstLeft = out.size();
    auto grow = [&] {
      const size_t used = static_cast<size_t>(dst - out.data());
      out.resize(out.size() * 2);
      dst = out.data() + used;
      dstLeft = out.size() - used;
    };
    while (inLeft > 0) {
      if (iconv(cd_, &in, &inLeft, &dst, &dstLeft) != static_cast<size_t>(-1)) break;
      const int error = errno;
      if (dstLeft == 0) grow();
      if (error == E2BIG) continue;
      // Unconvertible or broken input: mark it and step over the character.
      *dst++ = '?';
      --dstLeft;
      const size_t skip = std::min(Utf8SequenceLength(static_cast<unsigned char>(*in)), inLeft);
      in += skip;
      inLeft -= skip;
    }
    out.resize(static_cast<size_t>(dst - out.data()));
    return out;
  }

 private:
  std::mutex mutex_;
  iconv_t cd_;
};

GbkEncoder& Encoder() {
  static GbkEncoder encoder;
  return encoder;
}

}  // namespace

std::string Utf8ToGbk(std::string_view utf8) { return Encoder().Convert(utf8); }

}  // namespace vexo_detail
