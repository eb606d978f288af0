// The monitor page's hand-over from its worker thread, for tests and
// benchmarks that play blocks into the page without a controller streaming
// them. The page keeps it private: only its worker posts blocks.
#pragma once

#include <cstdint>

#include "HaldenMonitor.h"

namespace halden {

struct TFrmHaldenMonitorTestAccess {
  // As the worker hands a block over; without a connection, the one the
  // page's driver has now.
  static void PostBlock(TFrmHaldenMonitor& page, const TMonitorFrame& block) {
    page.PostBlock(block, page.FDrv.CommandConnection());
  }
  static void PostBlock(TFrmHaldenMonitor& page, const TMonitorFrame& block, std::uint64_t connection) {
    page.PostBlock(block, connection);
  }
};

}  // namespace halden
