// GBK through the system's code page 936 tables.
#include <windows.h>

#include <climits>
#include <string>

#include "messages.h"

namespace vexo_detail {
namespace {
constexpr UINT kGbkCodePage = 936;
}  // namespace

std::string Utf8ToGbk(std::string_view utf8) {
  if (utf8.empty() || utf8.size() > INT_MAX / 2) return {};
  const int inSize = static_cast<int>(utf8.size());
  // Broken UTF-8 becomes U+FFFD here, which GBK lacks: it ends up as '?'
  // like every other character GBK cannot represent.
  const int wideSize = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), inSize, nullptr, 0);
  if (wideSize <= 0) return std::string(utf8.size(), '?');
  std::wstring wide(static_cast<std::size_t>(wideSize), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), inSize, wide.data(), wideSize);
  const int gbkSize = WideCharToMultiByte(kGbkCodePage, 0, wide.data(), wideSize, nullptr, 0, "?", nullptr);
  if (gbkSize <= 0) return std::string(utf8.size(), '?');
  std::string gbk(static_cast<std::size_t>(gbkSize), '\0');
  WideCharToMultiByte(kGbkCodePage, 0, wide.data(), wideSize, gbk.data(), gbkSize, "?", nullptr);
  return gbk;
}

}  // namespace vexo_detail
