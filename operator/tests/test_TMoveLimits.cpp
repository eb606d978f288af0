// The range moves from outside the window must lie in.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "TMoveLimits.h"

namespace halden {
namespace {

// Runs a table of targets against limits with both, one or neither bound set, then checks the text
// that describes such limits. Infinities and NaN are in the table because they must be refused
// even where no bound is set.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct TCase {
  TMoveLimits limits;
  double mm;
  bool allowed;
};

TEST(MoveLimits, AllowsWhatLiesWithinTheSetBoundsOnly) {
  const TMoveLimits none{};
  const TMoveLimits both{-10.0, 150.0};
  const TMoveLimits low{-10.0, std::nullopt};
  const TMoveLimits high{std::nullopt, 150.0};
  // Bounds are inclusive: -10.0 passes and -10.0001 does not. The high-only case with -kInf
  // matters because minus infinity is below 150, so comparing with the bound alone would let it
  // through.
  const std::vector<TCase> cases = {
      {none, 0.0, true},      {none, -2147000.0, true}, {none, 2147000.0, true}, {none, kNaN, false},
      {none, kInf, false},    {none, -kInf, false},     {both, -10.0, true},     {both, 150.0, true},
      {both, 70.0, true},     {both, -10.0001, false},  {both, 150.0001, false}, {both, kNaN, false},
      {low, -10.0, true},     {low, 1e9, true},         {low, -11.0, false},     {high, 150.0, true},
      {high, -1e9, true},     {high, 151.0, false},     {high, -kInf, false},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(c.limits.Allows(c.mm), c.allowed) << c.limits.Describe() << ", " << c.mm << " mm";
}

TEST(MoveLimits, DescribesTheBoundsInTheShortestForm) {
  EXPECT_EQ(TMoveLimits{}.Describe(), "no bound");
  // The parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ((TMoveLimits{-10.0, 150.0}).Describe(), "-10 .. 150 mm");
  EXPECT_EQ((TMoveLimits{0.25, 99.5}).Describe(), "0.25 .. 99.5 mm");
  EXPECT_EQ((TMoveLimits{-10.0, std::nullopt}).Describe(), "at least -10 mm");
  EXPECT_EQ((TMoveLimits{std::nullopt, 150.0}).Describe(), "at most 150 mm");
}

}  // namespace
}  // namespace halden
