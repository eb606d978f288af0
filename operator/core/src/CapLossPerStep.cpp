/*
 * Turns paired position and capacitance samples into bars, each giving the capacitance lost over a
 * step as a percentage of the range. The reference point restarts at low positions and otherwise
 * moves to the end of the last bar. Two lookups convert between a step size and its table index.
 */
#include "CapLossPerStep.h"

#include <algorithm>
#include <array>

namespace halden {

namespace {
constexpr std::array<int, 4> StepsMm = {1, 2, 4, 10};
}  // namespace

int CapLossStepForItem(int itemIndex) {
  if (itemIndex < 0 || itemIndex >= static_cast<int>(StepsMm.size())) return 2;
  return StepsMm[static_cast<std::size_t>(itemIndex)];
}

int CapLossItemForStep(int stepMm) {
  const auto* item = std::find(StepsMm.begin(), StepsMm.end(), stepMm);
  return item == StepsMm.end() ? -1 : static_cast<int>(item - StepsMm.begin());
}

std::vector<TCapLossBar> ComputeCapLossPerStep(std::span<const std::int32_t> positionsUm,
                                               std::span<const std::int32_t> capacitances, int stepMm,
                                               int capRange) {
  std::vector<TCapLossBar> bars;
  if (capRange == 0 || stepMm < 1) return bars;
  const std::size_t count = std::min(positionsUm.size(), capacitances.size());

  // Whole millimetres truncated toward zero, as integer division does.
  std::int64_t m0 = 0;
  double c0 = 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::int64_t p = positionsUm[i];
    // Every sample below 500 um restarts the reference, so the next bar is measured from the
    // latest of them.
    if (p < 500) {
      m0 = p / 1000;
      c0 = capacitances[i];
      continue;
    }
    const std::int64_t m = p / 1000;
    if (i == 0 || m - m0 < stepMm) continue;

    const std::int64_t pPrev = positionsUm[i - 1];
    if (p == pPrev) continue;  // no slope to interpolate along
    const double cPrev = capacitances[i - 1];
    // Capacitance at exactly m millimetres: 800 at 1500 um and 700 at 2500 um give 750 at 2000 um.
    const double c = cPrev + static_cast<double>(m * 1000 - pPrev) *
                                 (static_cast<double>(capacitances[i]) - cPrev) /
                                 static_cast<double>(p - pPrev);
    bars.push_back({static_cast<int>(m0), (c0 - c) * 100.0 / capRange});
    m0 = m;
    c0 = c;
  }
  return bars;
}

}  // namespace halden
