// Text conversion through the system's code pages.
#include <windows.h>

#include <climits>
#include <cstring>
#include <string>

#include "messages.h"

namespace vexo_detail {

struct TextEncoder::Converter {
  UINT codePage;
};

namespace {

// The character sets the library asks for, by their code page.
UINT CodePageOf(const char* charset) {
  if (std::strcmp(charset, "GBK") == 0 || std::strcmp(charset, "CP936") == 0) return 936;
  if (std::strcmp(charset, "UTF-8") == 0) return CP_UTF8;
  return 0;
}

bool CodePageInstalled(UINT codePage) {
  CPINFO info{};
  return GetCPInfo(codePage, &info) != 0;
}

}  // namespace

TextEncoder::TextEncoder(const char* charset) {
  const UINT codePage = CodePageOf(charset);
  if (codePage != 0 && CodePageInstalled(codePage))
    converter_ = std::make_unique<Converter>(Converter{codePage});
}

TextEncoder::~TextEncoder() = default;

std::string TextEncoder::Convert(std::string_view utf8) {
  if (!converter_) return AsciiOnly(utf8);
  if (utf8.empty()) return {};
  if (utf8.size() > INT_MAX / 2) return AsciiOnly(utf8.substr(0, INT_MAX / 2));
  const int inSize = static_cast<int>(utf8.size());
  // Broken UTF-8 becomes U+FFFD here; a code page without it gives '?',
  // like every other character it cannot represent.
  const int wideSize = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), inSize, nullptr, 0);
  if (wideSize <= 0) return AsciiOnly(utf8);
  std::wstring wide(static_cast<std::size_t>(wideSize), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), inSize, wide.data(), wideSize);
  const UINT codePage = converter_->codePage;
  // The default-character arguments must be null for UTF-8.
  const char* fallback = codePage == CP_UTF8 ? nullptr : "?";
  const int outSize = WideCharToMultiByte(codePage, 0, wide.data(), wideSize, nullptr, 0, fallback, nullptr);
  if (outSize <= 0) return AsciiOnly(utf8);
  std::string out(static_cast<std::size_t>(outSize), '\0');
  WideCharToMultiByte(codePage, 0, wide.data(), wideSize, out.data(), outSize, fallback, nullptr);
  return out;
}

}  // namespace vexo_detail
