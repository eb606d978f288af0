// Operator messages of the library. Texts are written in UTF-8 here and
// handed to the host's support library as GBK byte strings.
#pragma once

#include <string>
#include <string_view>

namespace vexo_detail {

// Colour of every failure message.
inline constexpr int kFailureColor = 1;

// GBK bytes of a UTF-8 text. Characters GBK cannot represent become '?',
// so a message is never lost to a conversion error.
std::string Utf8ToGbk(std::string_view utf8);

// Sends a failure message (colour 1) to the host.
void ReportFailure(std::string_view utf8);

// Sends a message with the host's current default colour.
void ReportWithDefaultColor(std::string_view utf8);

}  // namespace vexo_detail
