// Capacitance loss per height step of the calibration curve: how much of the
// capacitance range the curve drops over each step of whole millimetres.
// Kept free of Qt so it can be checked on its own.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace halden {

struct TCapLossBar {
  int stepStartMm;     // the step begins here (whole millimetres)
  double lossPercent;  // capacitance drop over the step, % of the range; positive when falling
  bool operator==(const TCapLossBar&) const = default;
};

// Step in millimetres for an item of the step combo box ("1mm", "2mm",
// "4mm", "10mm"); any other index (typed text) gives 2.
int CapLossStepForItem(int itemIndex);
// The item of a step, -1 when no item has it.
int CapLossItemForStep(int stepMm);

// Walks the calibration table (positions in micrometres, capacitance entry i
// belonging to position i) and returns one bar per completed step.
// Points below 500 um restart the first step at that point's own value.
// A zero-length segment at a step boundary (two points at the same position)
// cannot be interpolated: that point gives no bar and the step carries on to
// the next point. A range of 0 or a step below 1 gives no bars.
std::vector<TCapLossBar> ComputeCapLossPerStep(std::span<const std::int32_t> positionsUm,
                                               std::span<const std::int32_t> capacitances, int stepMm,
                                               int capRange);

}  // namespace halden
