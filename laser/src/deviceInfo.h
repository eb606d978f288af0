// Timing of the firmware update, kept apart so tests can shorten it.
#pragma once

#include <chrono>

namespace vexo_detail {

// How long updateDevice gives the sensor to flash the image before it reads
// the result frame: 10 s unless changed.
std::chrono::milliseconds UpdateResultWait();
void SetUpdateResultWait(std::chrono::milliseconds wait);

}  // namespace vexo_detail
