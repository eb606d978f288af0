// THaldSimModel: the state of a simulated height controller — the Z axis
// moving toward its target at a finite speed, the capacitance calibration,
// the registers, and the front-panel menu drawn on the 192 x 64 display.
// Not thread-safe: the simulator serialises every use.
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <string>

#include "LcdCanvas.h"
#include "haldCmdDef.h"

namespace halden::sim {

// Front-panel key codes (the tags of the operator program's key tiles).
namespace key {
inline constexpr int Num3 = 1, Num2 = 2, Num1 = 3, FollowOn = 5, F1 = 6, Num6 = 7, Num5 = 8, Num4 = 9, Slow = 11,
                     F2 = 12, Num9 = 13, Num8 = 14, Num7 = 15, F3 = 17, FollowOff = 18, Backspace = 19, Num0 = 20,
                     Dot = 21, F4 = 23, Fast = 24, Escape = 25, Down = 26, Up = 27, Low = 29, High = 30, Enter = 31,
                     Left = 32, Right = 33, Shift = 34, Home = 35, Stop = 36;
}
// A readable name for a key code ("ENTER", "7", "KEY 40" for unknown codes).
std::string KeyName(int code);

class THaldSimModel {
 public:
  static constexpr int kCalibratedPoints = 401;  // 0 to 20 mm in 50 um steps
  static constexpr std::int32_t kCapSelf = 2950;
  static constexpr std::int32_t kVersion = 20261;
  enum class Screen { Menu, MoveTo, Jog, Info };

  THaldSimModel(double speedMmPerS, std::uint32_t seed);

  // Z in micrometres at a time (ms of the simulator's clock). Times before
  // the latest move command read its starting height.
  double ZUm(std::int64_t nowMs) const;
  std::int32_t TargetUm() const { return targetUm_; }
  bool Moving(std::int64_t nowMs) const;
  void MoveTo(std::int32_t targetUm, std::int64_t nowMs);

  // Calibration curve: capacitance falling with height.
  static std::int32_t CapacitanceAt(double zUm);
  std::int32_t NoisyCapacitanceAt(double zUm);
  const std::array<std::int32_t, CaliTableEntries>& CapTable() const { return capTable_; }
  const std::array<std::int32_t, CaliTableEntries>& PosTable() const { return posTable_; }
  std::int32_t CapRange() const { return capTable_[0] - capTable_[kCalibratedPoints - 1]; }

  // The value a register query reports for a specifier.
  std::int32_t Register(std::uint32_t specifier, std::int64_t nowMs);

  void Key(int code, int event, std::int64_t nowMs);
  int LastKey() const { return lastKey_; }
  Screen CurrentScreen() const { return screen_; }
  std::array<std::uint8_t, kLcdBytes> RenderLcd(std::int64_t nowMs) const;

 private:
  void KeyOnMenu(int code, std::int64_t nowMs);
  void KeyOnMoveTo(int code, std::int64_t nowMs);
  void KeyOnJog(int code, std::int64_t nowMs);

  double speedUmPerMs_;
  std::mt19937 rng_;
  std::normal_distribution<double> noise_{0.0, 40.0};
  // The current motion: from startUm_ at startMs_ toward targetUm_.
  double startUm_ = 0.0;
  std::int64_t startMs_ = 0;
  std::int32_t targetUm_ = 0;
  std::array<std::int32_t, CaliTableEntries> capTable_{};
  std::array<std::int32_t, CaliTableEntries> posTable_{};
  // Front panel.
  Screen screen_ = Screen::Menu;
  int menuIndex_ = 0;
  std::string entry_;
  bool fineJog_ = false;
  bool follow_ = false;
  int lastKey_ = 0;
  int lastEvent_ = 0;
};

}  // namespace halden::sim
