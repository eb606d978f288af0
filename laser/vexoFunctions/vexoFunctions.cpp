#include "vexoFunctions.h"

#include <cstdio>

namespace vexo {

int G_appshowMsg_defaultColor = 0;

bool APPshowMessage(std::string text, int color) {
  std::fprintf(stderr, "[%d] %s\n", color, text.c_str());
  return true;
}

bool APPgetParamBool(std::string) { return true; }

}  // namespace vexo
