/*
 * Checks a position in millimetres against an optional lower and upper bound, and puts those
 * bounds into words.
 */
#include "TMoveLimits.h"

#include <charconv>
#include <cmath>

namespace halden {
namespace {

// The shortest text that reads back as the same double: "150", "-10.5".
std::string Number(double mm) {
  char text[32];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, mm);
  return ec == std::errc{} ? std::string(text, end) : std::string("?");
}

}  // namespace

bool TMoveLimits::Allows(double mm) const {
  // NaN compares false with both bounds and would pass them; infinity is refused even without
  // bounds.
  if (!std::isfinite(mm)) return false;
  // A position exactly on a bound is allowed.
  if (minMm && mm < *minMm) return false;
  if (maxMm && mm > *maxMm) return false;
  return true;
}

std::string TMoveLimits::Describe() const {
  if (minMm && maxMm) return Number(*minMm) + " .. " + Number(*maxMm) + " mm";
  if (minMm) return "at least " + Number(*minMm) + " mm";
  if (maxMm) return "at most " + Number(*maxMm) + " mm";
  return "no bound";
}

}  // namespace halden
