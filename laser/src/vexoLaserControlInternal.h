// What the library's own units share beyond the public header: the
// library-wide objects, and the one door to the class's private members.
#pragma once

#include <mutex>

#include "vexoLaserControl.h"

#if defined(__GNUC__) && !defined(_WIN32)
#define VEXO_LASER_INTERNAL __attribute__((visibility("hidden")))
#else
#define VEXO_LASER_INTERNAL
#endif

// Library-wide objects, created when the library is loaded. They are not
// exported: hosts reach the instance through SerialCom().
VEXO_LASER_INTERNAL extern TSerialComClass G_serialCom;

namespace vexo_detail {
// The class's friend. The library defines it nowhere; the tests define it
// with what they need to reach the private layers directly, which keeps
// them out of the export table.
struct Access;
}  // namespace vexo_detail
