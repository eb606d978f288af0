/*
 * Holds the axis as a formula, not as a simulation in steps: a start height, a start time and a
 * target, from which the height at a given time is computed on demand. Moves, jogs, typed
 * positions and the stop and home keys all end in MoveTo, which begins a new motion from the
 * present height. Registers and the display are derived from that motion and the panel state. No
 * clock is read here, so callers must pass times from one common clock. Noise comes from one
 * seeded generator, so its values depend on the order of calls.
 */
#include "THaldSimModel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>

namespace halden::sim {
namespace {

constexpr const char* kMenuItems[] = {"MOVE TO POSITION", "JOG Z AXIS", "CONTROLLER INFO"};
constexpr int kMenuCount = 3;
constexpr std::int32_t kJogCoarseUm = 1000;
constexpr std::int32_t kJogFineUm = 100;
constexpr std::size_t kMaxEntry = 9;

// Padded to nine characters so the digits keep their columns: 12500 um gives "12.500" after three
// spaces.
std::string FormatMm(double um) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%9.3f", um / 1000.0);
  return buf;
}

// Converting a double outside the integer's range is undefined, hence the clamp first: 3e9 becomes
// 2147483647. The cast drops fractions, so callers round where that matters.
std::int32_t ClampToI32(double v) {
  return static_cast<std::int32_t>(std::clamp(v, static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                                              static_cast<double>(std::numeric_limits<std::int32_t>::max())));
}

// Returns NUL for other keys, so callers can test the result directly; the character '0' is not
// NUL and passes as a digit.
char DigitOf(int code) {
  static const std::map<int, char> digits = {
      {key::Num0, '0'}, {key::Num1, '1'}, {key::Num2, '2'}, {key::Num3, '3'}, {key::Num4, '4'}, {key::Num5, '5'},
      {key::Num6, '6'}, {key::Num7, '7'}, {key::Num8, '8'}, {key::Num9, '9'}, {key::Dot, '.'}};
  const auto it = digits.find(code);
  return it == digits.end() ? '\0' : it->second;
}

}  // namespace

std::string KeyName(int code) {
  static const std::map<int, std::string> names = {
      {key::FollowOn, "FOLLOW ON"}, {key::FollowOff, "FOLLOW OFF"}, {key::Fast, "FAST"}, {key::Slow, "SLOW"},
      {key::High, "HIGH"},          {key::Low, "LOW"},              {key::Stop, "STOP"}, {key::Home, "HOME"},
      {key::Up, "UP"},              {key::Down, "DOWN"},            {key::Left, "LEFT"}, {key::Right, "RIGHT"},
      {key::Shift, "SHIFT"},        {key::Enter, "ENTER"},          {key::Escape, "ESC"}, {key::F1, "F1"},
      {key::F2, "F2"},              {key::F3, "F3"},                {key::F4, "F4"},     {key::Backspace, "BKSP"}};
  if (const char d = DigitOf(code)) return std::string(1, d);
  const auto it = names.find(code);
  return it == names.end() ? "KEY " + std::to_string(code) : it->second;
}

// Millimetres per second and micrometres per millisecond are the same number, so no conversion is
// needed. The floor keeps a zero or negative speed from freezing the axis or running it backwards.
THaldSimModel::THaldSimModel(double speedMmPerS, std::uint32_t seed)
    : speedUmPerMs_(std::max(speedMmPerS, 0.001)), rng_(seed) {
  // Fills indexes 0 to 400, the last at 20000 um; any entries beyond stay zero.
  for (int i = 0; i < kCalibratedPoints; ++i) {
    posTable_[static_cast<std::size_t>(i)] = i * 50;
    capTable_[static_cast<std::size_t>(i)] = CapacitanceAt(i * 50.0);
  }
}

// From 0 toward 1000 um at 10 um/ms, 30 ms gives 300 um, and from 100 ms on the result is the
// target itself.
double THaldSimModel::ZUm(std::int64_t nowMs) const {
  if (nowMs <= startMs_) return startUm_;
  const double travel = speedUmPerMs_ * static_cast<double>(nowMs - startMs_);
  const double distance = targetUm_ - startUm_;
  if (std::abs(distance) <= travel) return targetUm_;
  return startUm_ + (distance > 0 ? travel : -travel);
}

// The exact comparison works because ZUm returns the target itself on arrival, not a sum that
// could be off by a rounding error.
bool THaldSimModel::Moving(std::int64_t nowMs) const { return ZUm(nowMs) != static_cast<double>(targetUm_); }

void THaldSimModel::MoveTo(std::int32_t targetUm, std::int64_t nowMs) {
  // Must come first: ZUm still needs the old start time and target. A move given in mid-motion
  // thus carries on from the present height without a jump.
  startUm_ = ZUm(nowMs);
  startMs_ = nowMs;
  targetUm_ = targetUm;
}

std::int32_t THaldSimModel::CapacitanceAt(double zUm) {
  // Falls steeply near the surface and flattens out with height.
  const double zMm = std::max(zUm, 0.0) / 1000.0;
  // Gives 62950 at the surface, 32950 at 2 mm and 8405 at 20 mm, so CapRange is 54545. Heights
  // below zero count as zero.
  return static_cast<std::int32_t>(std::lround(kCapSelf + 60000.0 / (1.0 + zMm / 2.0)));
}

std::int32_t THaldSimModel::NoisyCapacitanceAt(double zUm) {
  // Each call draws from the generator, so a register query for the capacitance also shifts the
  // noise of later monitor samples.
  return CapacitanceAt(zUm) + static_cast<std::int32_t>(std::lround(noise_(rng_)));
}

std::int32_t THaldSimModel::Register(std::uint32_t specifier, std::int64_t nowMs) {
  const double z = ZUm(nowMs);
  switch (specifier) {
    // Bit 0 is set while moving and bit 1 while following, so 3 means both.
    case 0: return (Moving(nowMs) ? 1 : 0) | (follow_ ? 2 : 0);
    case 1: return ClampToI32(std::round(z));
    case 2: return targetUm_;
    case 3: return NoisyCapacitanceAt(z);
    // In micrometres per second: a speed of 10 mm/s reads 10000.
    case 4: return ClampToI32(speedUmPerMs_ * 1000.0);
    case 5: return lastKey_;
    case 6: return static_cast<std::int32_t>(screen_);
    case 9: return kCapSelf;
    case 11: return CapRange();
    case 16: return static_cast<std::int32_t>(nowMs / 1000);
    case 0x0202: return kVersion;
    default: return 0;
  }
}

void THaldSimModel::Key(int code, int event, std::int64_t nowMs) {
  // Noted for releases too, before they are filtered out, because the display shows the last key
  // with DOWN or UP.
  lastKey_ = code;
  lastEvent_ = event;
  if (event != 1) return;  // the panel acts on presses
  // These four work on every screen and do not reach the screen's own handler.
  switch (code) {
    // Stopping makes the present height the target, rounded to a whole micrometre: at 1234.4 um
    // the axis settles at 1234.
    case key::Stop: MoveTo(ClampToI32(std::round(ZUm(nowMs))), nowMs); return;
    case key::Home: MoveTo(0, nowMs); return;
    case key::FollowOn: follow_ = true; return;
    case key::FollowOff: follow_ = false; return;
    default: break;
  }
  switch (screen_) {
    case Screen::Menu: KeyOnMenu(code, nowMs); break;
    case Screen::MoveTo: KeyOnMoveTo(code, nowMs); break;
    case Screen::Jog: KeyOnJog(code, nowMs); break;
    case Screen::Info:
      if (code == key::Escape || code == key::Enter) screen_ = Screen::Menu;
      break;
  }
}

void THaldSimModel::KeyOnMenu(int code, std::int64_t) {
  // Adding the count less one steps back without going negative: from item 0, (0 + 2) % 3 gives 2.
  if (code == key::Up) menuIndex_ = (menuIndex_ + kMenuCount - 1) % kMenuCount;
  if (code == key::Down) menuIndex_ = (menuIndex_ + 1) % kMenuCount;
  if (code == key::F1) menuIndex_ = 0;
  if (code == key::F2) menuIndex_ = 1;
  if (code == key::F3) menuIndex_ = 2;
  const bool open = code == key::Enter || code == key::F1 || code == key::F2 || code == key::F3;
  if (!open) return;
  // Same order as kMenuItems, since menuIndex_ indexes both. The function keys have set the index
  // above, so one press selects and opens.
  static constexpr Screen screens[] = {Screen::MoveTo, Screen::Jog, Screen::Info};
  screen_ = screens[menuIndex_];
  // Drops digits left from an earlier entry that was abandoned with Escape.
  entry_.clear();
}

void THaldSimModel::KeyOnMoveTo(int code, std::int64_t nowMs) {
  if (const char d = DigitOf(code)) {
    // A tenth character or a second dot is ignored, which keeps the text a valid number for the
    // conversion below.
    if (entry_.size() < kMaxEntry && !(d == '.' && entry_.find('.') != std::string::npos)) entry_.push_back(d);
  } else if (code == key::Backspace && !entry_.empty()) {
    entry_.pop_back();
  } else if (code == key::Enter && !entry_.empty() && entry_ != ".") {
    // The checks leave at least one digit, so stod can parse the entry: "12.5" becomes 12500 um.
    // Nine digits of millimetres exceed 32 bits in micrometres, hence the clamp.
    MoveTo(ClampToI32(std::round(std::stod(entry_) * 1000.0)), nowMs);
    screen_ = Screen::Menu;
  } else if (code == key::Escape) {
    screen_ = Screen::Menu;
  }
}

void THaldSimModel::KeyOnJog(int code, std::int64_t nowMs) {
  // Added in double and clamped: a step past the end of the range stops there.
  const double step = fineJog_ ? kJogFineUm : kJogCoarseUm;
  // Steps count from the target, not the present height, so quick presses add up: three coarse
  // ones from 0 set 3000 um even if the axis has barely moved.
  if (code == key::Up || code == key::High) MoveTo(ClampToI32(targetUm_ + step), nowMs);
  if (code == key::Down || code == key::Low) MoveTo(ClampToI32(targetUm_ - step), nowMs);
  if (code == key::Shift) fineJog_ = !fineJog_;
  if (code == key::Escape || code == key::Enter) screen_ = Screen::Menu;
}

std::array<std::uint8_t, kLcdBytes> THaldSimModel::RenderLcd(std::int64_t nowMs) const {
  TLcdCanvas lcd;
  lcd.Text(0, 0, follow_ ? "HALDEN SIM      FOLLOW ON" : "HALDEN SIM      FOLLOW OFF");
  lcd.InvertRow(0);
  lcd.Text(1, 0, "Z    " + FormatMm(ZUm(nowMs)) + " MM" + (Moving(nowMs) ? " >" : ""));
  lcd.Text(2, 0, "SET  " + FormatMm(targetUm_) + " MM");
  // Zero stands for no key so far; the panel's own codes start at 1.
  lcd.Text(3, 0, lastKey_ == 0 ? "KEY  -" : "KEY  " + KeyName(lastKey_) + (lastEvent_ == 1 ? " DOWN" : " UP"));
  switch (screen_) {
    case Screen::Menu:
      // The items take rows 4 to 6 and the hint row 7, so a fourth item would collide with the
      // hint.
      for (int i = 0; i < kMenuCount; ++i) {
        lcd.Text(4 + i, 0, std::string(i == menuIndex_ ? "> " : "  ") + kMenuItems[i]);
        if (i == menuIndex_) lcd.InvertRow(4 + i);
      }
      lcd.Text(7, 0, "UP/DOWN  ENTER  F1-F3");
      break;
    case Screen::MoveTo:
      lcd.Text(4, 0, "MOVE TO (MM):");
      lcd.Text(5, 2, entry_ + "_");
      lcd.Text(7, 0, "ENTER GO   ESC BACK");
      break;
    case Screen::Jog:
      lcd.Text(4, 0, "JOG: UP/DOWN");
      lcd.Text(5, 0, std::string("STEP ") + (fineJog_ ? "0.1 MM" : "1 MM") + "  SHIFT");
      lcd.Text(7, 0, "ESC BACK");
      break;
    case Screen::Info:
      lcd.Text(4, 0, "VERSION   " + std::to_string(kVersion));
      lcd.Text(5, 0, "CAP SELF  " + std::to_string(kCapSelf));
      lcd.Text(6, 0, "CAP RANGE " + std::to_string(CapRange()));
      lcd.Text(7, 0, "ESC BACK");
      break;
  }
  return lcd.Bytes();
}

}  // namespace halden::sim
