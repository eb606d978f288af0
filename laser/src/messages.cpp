#include "messages.h"

#include "vexoFunctions.h"

namespace vexo_detail {

void ReportFailure(std::string_view utf8) { vexo::APPshowMessage(Utf8ToGbk(utf8), kFailureColor); }

void ReportWithDefaultColor(std::string_view utf8) {
  vexo::APPshowMessage(Utf8ToGbk(utf8), vexo::G_appshowMsg_defaultColor);
}

}  // namespace vexo_detail
