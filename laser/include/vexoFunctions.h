// Host support library: the message and parameter service that
// vexoLaserControl reports through. Messages are GBK-encoded byte strings.
#pragma once

#include <string>

#if defined(__GNUC__)
#define VEXO_FUNCTIONS_API __attribute__((visibility("default")))
#else
#define VEXO_FUNCTIONS_API
#endif

namespace vexo {

// Shows one message (GBK text). Colour 1 marks a failure.
VEXO_FUNCTIONS_API bool APPshowMessage(std::string text, int color);

// A named on/off setting of the host; true means show.
VEXO_FUNCTIONS_API bool APPgetParamBool(std::string name);

// Colour of the library's success messages; read at each use.
VEXO_FUNCTIONS_API extern int G_appshowMsg_defaultColor;

}  // namespace vexo
