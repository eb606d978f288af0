// Loss per height step of the calibration curve, checked on hand-computed tables.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "CapLossPerStep.h"

namespace halden {

// Found by argument-dependent lookup, so it lives in the bar's namespace.
static void PrintTo(const TCapLossBar& bar, std::ostream* os) {
  *os << "{" << bar.stepStartMm << " mm, " << bar.lossPercent << " %}";
}

namespace {

struct LossCase {
  std::string name;
  std::vector<std::int32_t> positionsUm;
  std::vector<std::int32_t> capacitances;
  int stepMm;
  int capRange;
  std::vector<TCapLossBar> expected;
};

std::vector<std::int32_t> PadToTable(std::vector<std::int32_t> v) {
  v.resize(512, 0);
  return v;
}

const std::vector<std::int32_t> ExamplePos = {0, 200, 400, 600, 1000, 1400, 2100};
const std::vector<std::int32_t> ExampleCap = {10000, 9900, 9700, 9500, 9100, 8800, 8100};

std::vector<LossCase> LossCases() {
  return {
      // c0 is the value at 400 um (9700); 1 mm lands on a table point (9100);
      // 2 mm lies between 1400 and 2100 um: 8800 + 600 * (8100 - 8800) / 700 = 8200.
      {"WorkedExampleStep1", ExamplePos, ExampleCap, 1, 2000, {{0, 30.0}, {1, 45.0}}},
      // The zero entries after the last point restart the steps and add nothing.
      {"WorkedExamplePaddedWithEmptyEntries",
       PadToTable(ExamplePos),
       PadToTable(ExampleCap),
       1,
       2000,
       {{0, 30.0}, {1, 45.0}}},
      {"WorkedExampleStep2", ExamplePos, ExampleCap, 2, 2000, {{0, 75.0}}},
      {"TableEndsBelowTheStep",
       {0, 1000, 3000, 5000, 7000, 9000, 9900},
       {9000, 8000, 7000, 6000, 5000, 4000, 3000},
       10,
       1000,
       {}},
      // Nothing below 500 um: the first step starts from 0.0, so its bar is negative.
      {"TableStartsAt500um", {500, 1500, 2500}, {9000, 8000, 7000}, 1, 1000, {{0, -850.0}, {1, 100.0}}},
      // The first point never gives a bar even when it lies a whole step up.
      {"FirstPointAboveTheStep", {1500, 2500}, {9000, 8000}, 1, 1000, {{0, -850.0}}},
      // Two points at 1000 um: no slope to interpolate along, so that point gives
      // no bar; the step goes on to 2000 um and ends there.
      {"SamePositionAtStepBoundary", {1000, 1000, 2000}, {9000, 9000, 8000}, 1, 1000, {{0, -800.0}}},
      {"ZeroRangeGivesNoBars", ExamplePos, ExampleCap, 1, 0, {}},
  };
}

class CapLossPerStepTest : public ::testing::TestWithParam<LossCase> {};

TEST_P(CapLossPerStepTest, BarsMatchHandComputedValues) {
  const LossCase& c = GetParam();
  const auto bars = ComputeCapLossPerStep(c.positionsUm, c.capacitances, c.stepMm, c.capRange);
  ASSERT_EQ(bars.size(), c.expected.size()) << ::testing::PrintToString(bars);
  for (std::size_t i = 0; i < bars.size(); ++i) {
    SCOPED_TRACE("bar " + std::to_string(i));
    EXPECT_EQ(bars[i].stepStartMm, c.expected[i].stepStartMm);
    EXPECT_TRUE(std::isfinite(bars[i].lossPercent));
    EXPECT_NEAR(bars[i].lossPercent, c.expected[i].lossPercent, 1e-9);
  }
}

INSTANTIATE_TEST_SUITE_P(Tables, CapLossPerStepTest, ::testing::ValuesIn(LossCases()),
                         [](const auto& info) { return info.param.name; });

TEST(CapLossStepForItem, ItemsGiveTheirStepAndTypedTextGivesTwo) {
  EXPECT_EQ(CapLossStepForItem(0), 1);
  EXPECT_EQ(CapLossStepForItem(1), 2);
  EXPECT_EQ(CapLossStepForItem(2), 4);
  EXPECT_EQ(CapLossStepForItem(3), 10);
  EXPECT_EQ(CapLossStepForItem(-1), 2);
  EXPECT_EQ(CapLossStepForItem(4), 2);
}

TEST(CapLossPerStep, ExtremePositionsStayFinite) {
  // Positions near the ends of the i32 range must not overflow the arithmetic.
  const std::vector<std::int32_t> pos = {0, 2'000'000'000, 2'147'483'647};
  const std::vector<std::int32_t> cap = {2'147'483'647, -2'147'483'647 - 1, 0};
  const auto bars = ComputeCapLossPerStep(pos, cap, 1, 1);
  ASSERT_EQ(bars.size(), 2u);
  for (const auto& bar : bars) EXPECT_TRUE(std::isfinite(bar.lossPercent));
  EXPECT_EQ(bars[0].stepStartMm, 0);
  EXPECT_EQ(bars[1].stepStartMm, 2'000'000);
}

}  // namespace
}  // namespace halden
