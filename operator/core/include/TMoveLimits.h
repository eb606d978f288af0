// The range a move asked for from outside the window (vision port, plant
// integration commands) must lie in. Unset bounds leave that side open.
#pragma once

#include <optional>
#include <string>

namespace halden {

struct TMoveLimits {
  std::optional<double> minMm, maxMm;    // unset = no bound (the default)
  bool Allows(double mm) const;          // false also for NaN/inf
  std::string Describe() const;          // e.g. "-10 .. 150 mm" or "no bound"

  bool operator==(const TMoveLimits&) const = default;
};

}  // namespace halden
